/*
 * Tests the panel database layer: lookups of domain aliases, mail names and mail aliases; the
 * connection built from the admin password file; fan-out calls that set, clone or remove mail
 * credentials across a domain, its aliases and its mail aliases; and a few helpers. Every test
 * shares the one server registered as a global environment and reads the logged lines through the
 * fixture's `log`. Lookups hand back heap arrays of C strings, which `take` frees and turns into
 * sorted vectors. Failure paths are driven by objects whose scope bounds the fault (unreachable or
 * stalled server, missing table, injected SQLite faults), with stderr captured around the call.
 */
#include "db/panel_db.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "db/credentials_fanout.h"
#include "db/db_test_support.h"
#include "db/mail_auth.h"
#include "db/mail_auth_path.h"
#include "db/panel_fixture.h"
#include "postfix/validators.h"
#include "support/mariadb.h"
#include "util/strings.h"

namespace {

using boxwarden::test::PanelDatabaseUnreachable;
using dbtest::mailboxes;
using dbtest::readShadow;
using Strings = std::vector<std::string>;

// The whole binary shares one server.
::testing::Environment* const panelDatabase =
    ::testing::AddGlobalTestEnvironment(new boxwarden::test::PanelDatabase);

// Takes the array, frees it, returns its strings sorted (the queries name no order).
Strings take(char** array) {
    // The owner is built first so the array is freed on return, after the loop has copied every
    // string into `out`.
    StringArray owner(array);
    Strings out;
    // The loop stops at a null array as well as at the null terminator, so a lookup that reports
    // no rows by setting the pointer to null yields an empty vector.
    for (char** p = array; p && *p; ++p) out.push_back(*p);
    std::sort(out.begin(), out.end());
    return out;
}

// Adds nothing to the shared fixture; it only names the suite.
class PanelDbTest : public dbtest::PanelFixture {};

// Each case runs one lookup with a null connection, which must return 0 and exactly the expected
// rows, whatever their order in the result.
TEST_F(PanelDbTest, LookupsReturnTheRowsOfTheName) {
    struct Case {
        const char* what;
        std::function<int(char***)> lookup;
        Strings expected;
    };
    const Case cases[] = {
        {"domain aliases", [](char*** o) { return get_domaliases_by_domain(nullptr, o, "example.com"); },
         {"alias1.com", "alias2.com"}},
        {"domain without aliases", [](char*** o) { return get_domaliases_by_domain(nullptr, o, "lonely.org"); }, {}},
        {"unknown domain", [](char*** o) { return get_domaliases_by_domain(nullptr, o, "nope.test"); }, {}},
        {"mail names", [](char*** o) { return get_mailnames_by_domain(nullptr, o, "example.com"); },
         {"john", "mary", "solo"}},
        {"domain without mail names", [](char*** o) { return get_mailnames_by_domain(nullptr, o, "empty.test"); }, {}},
        {"mail aliases", [](char*** o) { return get_aliases_by_mailname(nullptr, o, "john", "example.com"); },
         {"jj", "johnny"}},
        {"mail name without aliases",
         [](char*** o) { return get_aliases_by_mailname(nullptr, o, "solo", "example.com"); }, {}},
        {"mail name of another domain",
         [](char*** o) { return get_aliases_by_mailname(nullptr, o, "john", "lonely.org"); }, {}},
        // Quotes, backslashes and multibyte text are values, never SQL.
        {"quote", [](char*** o) { return get_domaliases_by_domain(nullptr, o, "q'uote.test"); }, {"a'lias.test"}},
        {"quote mail names", [](char*** o) { return get_mailnames_by_domain(nullptr, o, "q'uote.test"); },
         {"o'brien", "obrien"}},
        {"quote both", [](char*** o) { return get_aliases_by_mailname(nullptr, o, "o'brien", "q'uote.test"); },
         {"ob'alias"}},
        {"backslash", [](char*** o) { return get_mailnames_by_domain(nullptr, o, "back\\slash.test"); }, {"y"}},
        {"backslash not collapsed",
         [](char*** o) { return get_domaliases_by_domain(nullptr, o, "back\\slash.test"); }, {}},
        {"multibyte", [](char*** o) { return get_mailnames_by_domain(nullptr, o, "m\xc3\xbcnchen.test"); },
         {"j\xc3\xb6rg"}},
        {"multibyte mail name",
         [](char*** o) { return get_aliases_by_mailname(nullptr, o, "j\xc3\xb6rg", "m\xc3\xbcnchen.test"); },
         {"j\xc3\xb6" "rgen"}},
        {"injection", [](char*** o) { return get_mailnames_by_domain(nullptr, o, "x' OR '1'='1"); }, {}},
        {"injection in mail name",
         [](char*** o) { return get_aliases_by_mailname(nullptr, o, "x' OR 'a'='a", "example.com"); }, {}},
    };
    for (const Case& c : cases) {
        // Since `take` only stops at a null pointer or a null entry, this non-null start shows
        // that even the empty cases ("lonely.org", "nope.test") overwrite the output.
        char** rows = reinterpret_cast<char**>(0x1);  // must be replaced, by null when empty
        if (c.lookup(&rows) != 0) {
            ADD_FAILURE() << c.what << " failed";
            continue;
        }
        EXPECT_EQ(c.expected, take(rows)) << c.what;
    }
    // Empty and unknown names are not errors: the whole table runs without one log entry.
    EXPECT_TRUE(log.entries.empty());

    std::string domain = "untouched";
    // An alias that matches no row returns 0 and leaves the output string as it was; only a match
    // replaces it.
    EXPECT_EQ(0, get_domain_by_domainalias(nullptr, &domain, "nope.test"));
    EXPECT_EQ("untouched", domain);
    EXPECT_EQ(0, get_domain_by_domainalias(nullptr, &domain, "alias1.com"));
    EXPECT_EQ("example.com", domain);
    EXPECT_EQ(0, get_domain_by_domainalias(nullptr, &domain, "a'lias.test"));
    EXPECT_EQ("q'uote.test", domain);
}

// The same lookups accept a connection the caller opened and must neither close nor break it on
// failure.
TEST_F(PanelDbTest, LookupsOnTheCallersConnection) {
    MysqlHandle connection(db_connect());
    ASSERT_TRUE(connection);
    char** rows = nullptr;
    ASSERT_EQ(0, get_domaliases_by_domain(connection.get(), &rows, "q'uote.test"));
    EXPECT_EQ(Strings{"a'lias.test"}, take(rows));
    ASSERT_EQ(0, exec_mysql_query(connection.get(), "SELECT name FROM domains WHERE id IN (1, 2)", &rows));
    EXPECT_EQ((Strings{"example.com", "lonely.org"}), take(rows));
    // A malformed query returns -1 and logs one generic line; the next call shows the handle is
    // still usable.
    EXPECT_EQ(-1, exec_mysql_query(connection.get(), "SELECT nonsense FROM", &rows));
    EXPECT_EQ(Strings{"Unable to get data from mysql database"}, log.texts());
    // The caller's connection is still usable.
    ASSERT_EQ(0, exec_mysql_query(connection.get(), "SELECT 'still'", &rows));
    EXPECT_EQ(Strings{"still"}, take(rows));
}

TEST_F(PanelDbTest, ConnectionFailuresNameTheCauseNotThePassword) {
    const std::string password = readShadow();
    struct Case {
        const char* what;
        const char* shadow;  // null: no file
        std::string expected;
    };
    const Case cases[] = {
        {"no file", nullptr, "Unable to open admin password file: No such file or directory"},
        {"empty file", "", "Unable to read admin password file: No data available"},
        {"wrong password", "Wrong'pass\n",
         "Unable to connect to Tavro Database: Access denied for user 'admin'@'localhost' (using password: YES)"},
    };
    for (const Case& c : cases) {
        // Each case starts with the file removed, so "no file" really has none and the others see
        // only the text they write.
        std::remove(kAdminPasswordFile);
        if (c.shadow) std::ofstream(kAdminPasswordFile) << c.shadow;
        char error[4097] = "";
        // The non-throwing connect reports through the buffer; each expected message names the
        // failing step and errno text or server reply, and "Wrong'pass" never appears in it.
        MYSQL* connection = db_connect_nothrow(error, sizeof error);
        EXPECT_EQ(nullptr, connection) << c.what;
        EXPECT_EQ(c.expected, error) << c.what;
        // Closes a connection that succeeded against expectation, so the handle is not leaked.
        if (connection) mysql_close(connection);
    }
    // Only the first line counts, and only its newline is dropped.
    std::ofstream(kAdminPasswordFile) << password << "\nsecond line\n";
    // A connection despite the trailing "second line" shows that only the first line is read as
    // the password.
    MysqlHandle connection(db_connect());
    EXPECT_TRUE(connection);
    // A password with no newline at all also connects, so the newline is dropped only when
    // present.
    std::ofstream(kAdminPasswordFile) << password;
    connection.reset(db_connect());
    EXPECT_TRUE(connection);
}

// With the server unreachable every lookup and fan-out fails after the
// connection warning, with its own message, and nothing shows the password.
TEST_F(PanelDbTest, UnreachableServer) {
    // Read up front so each case can check the password never reaches stderr.
    const std::string password = readShadow();
    // Every case but the last expects this log line first; `get_dom_Limit` writes its own message
    // to stderr without the log prefix.
    const std::string connectFailed = "[log 3] Unable to connect to mysql database\n";
    struct Case {
        const char* what;
        std::function<int()> call;
        std::string logged;  // after the connection warning
    };
    const Case cases[] = {
        {"domain aliases", [] { char** o = nullptr; return get_domaliases_by_domain(nullptr, &o, "example.com"); },
         connectFailed + "[log 3] Unable to get domain aliases from database for: example.com\n"},
        {"mail aliases", [] { char** o = nullptr; return get_aliases_by_mailname(nullptr, &o, "john", "example.com"); },
         connectFailed + "[log 3] Unable to get aliases for mailname: john@example.com\n"},
        {"mail names", [] { char** o = nullptr; return get_mailnames_by_domain(nullptr, &o, "example.com"); },
         connectFailed + "[log 3] Unable to get mailnames from domain: example.com\n"},
        {"domain of alias", [] { std::string d; return get_domain_by_domainalias(nullptr, &d, "alias1.com"); },
         connectFailed + "[log 3] Unable to get domain by domainalias: alias1.com\n"},
        {"query", [] { char** o = nullptr; return exec_mysql_query(nullptr, "SELECT 1", &o); }, connectFailed},
        {"domain_auth_action", [] { return domain_auth_action("example.com", mailAuthDisableDomain, "disable"); },
         connectFailed + "[log 3] Unable to get domain aliases from database for: example.com\n"
                         "[log 3] Unable to get aliases for domain example.com\n"},
        {"set_passwd_for_domains", [] { return set_passwd_for_domains("john", "example.com", "pw", 0); },
         connectFailed + "[log 3] Unable to get domain aliases from database for: example.com\n"
                         "[log 3] Unable to get domain aliases for domain example.com\n"},
        {"set_mass_postbox_passwd", [] { return set_mass_postbox_passwd("john", "example.com", "pw", 0); },
         connectFailed + "[log 3] Unable to get domain aliases from database for: example.com\n"
                         "[log 3] Unable to get domain aliases for domain example.com\n"},
        {"remove_credentials_at_domains", [] { return remove_credentials_at_domains("john", "example.com"); },
         connectFailed + "[log 3] Unable to get domain aliases from database for: example.com\n"
                         "[log 3] Unable to get domain aliases for domain example.com\n"},
        {"remove_credentials_with_mail_aliases", [] { return remove_credentials_with_mail_aliases("john", "example.com"); },
         connectFailed + "[log 3] Unable to get domain aliases from database for: example.com\n"
                         "[log 3] Unable to get domain aliases for domain example.com\n"
                         "[log 3] Unable to remove mailname from domain aliases\n"},
        {"add_domain_auth_alias", [] { return add_domain_auth_alias("example.com", "new.test"); },
         connectFailed + "[log 3] Unable to get mailnames from domain: example.com\n"
                         "[log 3] Unable to get mailnames from domain example.com\n"},
        {"rm_domain_auth_alias", [] { return rm_domain_auth_alias("alias1.com"); },
         connectFailed + "[log 3] Unable to get domain by domainalias: alias1.com\n"
                         "[log 3] Unable to get domain by domain alias alias1.com\n"},
        {"get_dom_Limit",
         [] { return get_dom_Limit("1", "mbox_quota", nullptr) ? 0 : -1; },
         "Unable to connect to the mysql database\n"},
    };
    // The server stays unreachable for the whole loop, so every call fails at connect time.
    PanelDatabaseUnreachable unreachable;
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        int rc = c.call();
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(-1, rc) << c.what;
        // The connection warning must open the captured stderr, at offset 0.
        const std::string warning = "Unable to connect to Tavro Database: Can't connect to local server through socket '" +
                                    boxwarden::test::kPanelDbSocket + "' (2)";
        EXPECT_EQ(0u, err.find(warning)) << c.what << "\n" << err;
        // The log lines close the output; a warning may carry a system error line.
        size_t logged = err.find(c.logged, warning.size());
        EXPECT_NE(std::string::npos, logged) << c.what << "\n" << err;
        // `rfind(prefix, 0) == 0` tests for a leading "[log"; only such logged texts must end the
        // output, while `get_dom_Limit`'s message need only appear.
        if (c.logged.rfind("[log", 0) == 0) {
            EXPECT_EQ(err.size(), logged + c.logged.size()) << c.what << "\n" << err;
        }
        EXPECT_EQ(std::string::npos, err.find(password)) << c.what;
    }
}

// A server that stops answering (here stopped with SIGSTOP) ends the call
// with the connection or query error after the timeouts instead of hanging
// the run: at connect time, and in the middle of a query on an open
// connection.
TEST_F(PanelDbTest, StalledServerTimesOut) {
    using Clock = std::chrono::steady_clock;
    // Four timeout periods plus two seconds of slack; if the constant were 3, the limit would be
    // 14 seconds.
    const auto limit = std::chrono::seconds(4 * boxwarden::test::kStallTimeoutSeconds + 2);
    {
        // Stalled before any connection exists, so this block covers the connect-time timeout.
        boxwarden::test::PanelDatabaseStalled stalled;
        ::testing::internal::CaptureStderr();
        auto started = Clock::now();
        char** out = nullptr;
        EXPECT_EQ(-1, get_domaliases_by_domain(nullptr, &out, "example.com"));
        EXPECT_LT(Clock::now() - started, limit);
        std::string err = ::testing::internal::GetCapturedStderr();
        // Only the prefix is fixed; the client's own timeout wording after it is not checked.
        EXPECT_EQ(0u, err.find("Unable to connect to Tavro Database: ")) << err;
        EXPECT_EQ((Strings{"Unable to connect to mysql database",
                           "Unable to get domain aliases from database for: example.com"}),
                  log.texts());
    }
    // Clears the first block's lines so the second block's single expected line is all that is
    // logged.
    log.clear();
    // Opened while the server still answers, so the stall below hits a query on an open
    // connection.
    MysqlHandle connection(db_connect());
    ASSERT_TRUE(connection);
    {
        boxwarden::test::PanelDatabaseStalled stalled;
        auto started = Clock::now();
        char** out = nullptr;
        EXPECT_EQ(-1, exec_mysql_query(connection.get(), "SELECT name FROM domains", &out));
        EXPECT_LT(Clock::now() - started, limit);
        // No connection message here: the handle was already open, so only the query failure is
        // logged.
        EXPECT_EQ(Strings{"Unable to get data from mysql database"}, log.texts());
    }
}

// An action that records the names it is given and fails for one of them.
struct RecordingAction {
    // Static because the action is passed as a plain function pointer with no context; it records
    // names in visiting order.
    static Strings calls;
    // Set per case to the one name for which `act` fails.
    static std::string failOn;
    static int act(const char* domain) {
        calls.push_back(domain);
        // Returns -1 for the chosen name and 0 otherwise, letting a case stop the walk at the
        // domain or at an alias.
        return failOn == domain ? -1 : 0;
    }
};
Strings RecordingAction::calls;
std::string RecordingAction::failOn;

// The result is 1 when aliases were visited, 0 when the domain has none, and -1 at the first
// failure, which also stops the walk: failing on alias1.com leaves alias2.com unvisited.
TEST_F(PanelDbTest, DomainAuthActionVisitsTheDomainThenItsAliases) {
    struct Case {
        const char* domain;
        const char* failOn;
        int result;
        Strings calls;
        Strings logged;
    };
    const Case cases[] = {
        {"example.com", "", 1, {"example.com", "alias1.com", "alias2.com"}, {}},
        {"lonely.org", "", 0, {"lonely.org"}, {}},
        {"example.com", "example.com", -1, {"example.com"}, {"Unable to test for domain example.com"}},
        {"example.com", "alias1.com", -1, {"example.com", "alias1.com"}, {"Unable to test for domain alias alias1.com"}},
    };
    for (const Case& c : cases) {
        RecordingAction::calls.clear();
        RecordingAction::failOn = c.failOn;
        log.clear();
        EXPECT_EQ(c.result, domain_auth_action(c.domain, &RecordingAction::act, "test")) << c.domain << c.failOn;
        // Aliases come back in no promised order; the domain always comes first.
        Strings calls = RecordingAction::calls;
        // Sorting from the second entry keeps the domain in front, so the comparison also checks
        // it was visited first.
        std::sort(calls.begin() + 1, calls.end());
        EXPECT_EQ(c.calls, calls) << c.domain << c.failOn;
        EXPECT_EQ(c.logged, log.texts()) << c.domain << c.failOn;
    }
    // The real thing: every row of the domain and its aliases changes.
    for (const char* d : {"example.com", "alias1.com", "alias2.com", "lonely.org"}) mailAuthSet("john", d, "pw", 0);
    // Uses the real disabling action; every row of example.com and both aliases gets flag 1, while
    // lonely.org keeps 0.
    EXPECT_EQ(1, domain_auth_action("example.com", mailAuthDisableDomain, "disable auth records"));
    EXPECT_EQ((Strings{"alias1.com|1", "alias2.com|1", "example.com|1", "lonely.org|0"}), dbtest::authDomains());
}

// Returns 1 for a domain with aliases and 0 for one without; with MAIL_AUTH_ENCRYPTED the password
// lands in the third field, without it in the second.
TEST_F(PanelDbTest, PasswordsReachTheDomainItsAliasesAndTheMailAliases) {
    EXPECT_EQ(1, set_passwd_for_domains("mary", "example.com", "pw", MAIL_AUTH_ENCRYPTED));
    EXPECT_EQ((Strings{"mary@alias1.com|NULL|pw|0", "mary@alias2.com|NULL|pw|0", "mary@example.com|NULL|pw|0"}),
              mailboxes());
    EXPECT_EQ(0, set_passwd_for_domains("x", "lonely.org", "pw", 0));
    // An empty password removes mary from the domain and both aliases, leaving only the lonely.org
    // row.
    EXPECT_EQ(1, set_passwd_for_domains("mary", "example.com", "", 0));
    EXPECT_EQ(Strings{"x@lonely.org|pw|NULL|0"}, mailboxes());

    // Resets the credential store so the mass-setting counts start from zero.
    mailAuthRecreateDB();
    // john plus his mail aliases jj and johnny, at example.com and its two aliases: 3 names times
    // 3 domains gives 9 rows.
    EXPECT_EQ(1, set_mass_postbox_passwd("john", "example.com", "pw", 0));
    EXPECT_EQ((Strings{"jj@alias1.com|pw|NULL|0", "john@alias1.com|pw|NULL|0", "johnny@alias1.com|pw|NULL|0",
                       "jj@alias2.com|pw|NULL|0", "john@alias2.com|pw|NULL|0", "johnny@alias2.com|pw|NULL|0",
                       "jj@example.com|pw|NULL|0", "john@example.com|pw|NULL|0", "johnny@example.com|pw|NULL|0"}),
              mailboxes());
    // A mail name without mail aliases: 0, after setting it at the domain and its aliases.
    EXPECT_EQ(0, set_mass_postbox_passwd("solo", "example.com", "pw", 0));
    // solo has no mail aliases, so it adds one row per domain: 9 plus 3 gives 12, yet the call
    // returns 0.
    EXPECT_EQ(12u, mailboxes().size());
    // No password removes them all again.
    EXPECT_EQ(1, set_mass_postbox_passwd("john", "example.com", nullptr, 0));
    EXPECT_EQ(3u, mailboxes().size());
    EXPECT_TRUE(log.entries.empty());

    // A credentials failure names the mailbox.
    mailAuthDBSetPath("/var/spool/postfix/tavro/missing.db");
    EXPECT_EQ(-1, set_passwd_for_domains("john", "example.com", "pw", 0));
    EXPECT_EQ((Strings{"Unable to open database /var/spool/postfix/tavro/missing.db: unable to open database file",
                       "Unable to set password for mailname john@example.com"}),
              log.texts());
}

TEST_F(PanelDbTest, RemovalFollowsAliases) {
    // Sets up 9 rows for john and his mail aliases and 3 for solo.
    ASSERT_EQ(1, set_mass_postbox_passwd("john", "example.com", "pw", 0));
    ASSERT_EQ(0, set_mass_postbox_passwd("solo", "example.com", "pw", 0));
    // Removing john also removes jj and johnny at all three domains; only solo's rows remain.
    EXPECT_EQ(1, remove_credentials_with_mail_aliases("john", "example.com"));
    EXPECT_EQ((Strings{"solo@alias1.com|pw|NULL|0", "solo@alias2.com|pw|NULL|0", "solo@example.com|pw|NULL|0"}),
              mailboxes());
    // solo has no mail aliases, so the call returns 0 but still removes its three rows.
    EXPECT_EQ(0, remove_credentials_with_mail_aliases("solo", "example.com"));
    EXPECT_TRUE(mailboxes().empty());
    ASSERT_EQ(0, set_passwd_for_domains("x", "lonely.org", "pw", 0));
    // lonely.org has no aliases: the call returns 0 after removing the one row.
    EXPECT_EQ(0, remove_credentials_at_domains("x", "lonely.org"));
    EXPECT_TRUE(mailboxes().empty());
    EXPECT_TRUE(log.entries.empty());

    mailAuthDBSetPath("/var/spool/postfix/tavro/missing.db");
    EXPECT_EQ(-1, remove_credentials_with_mail_aliases("john", "example.com"));
    EXPECT_EQ((Strings{"Unable to open database /var/spool/postfix/tavro/missing.db: unable to open database file",
                       "Unable to remove mailname john@example.com"}),
              log.texts());
}

TEST_F(PanelDbTest, DomainAliasCredentialsAreClonedAndRemoved) {
    // john's row carries both flags, so the clone below must copy the encrypted field and the
    // disabled flag unchanged.
    ASSERT_EQ(0, mailAuthSet("john", "example.com", "$1$j", MAIL_AUTH_ENCRYPTED | MAIL_AUTH_MAILBOX_DISABLED));
    ASSERT_EQ(0, mailAuthSet("jj", "example.com", "pj", 0));
    ASSERT_EQ(0, mailAuthSet("mary", "example.com", "pm", 0));
    // solo and johnny have no credentials: nothing to clone for them.
    EXPECT_EQ(1, add_domain_auth_alias("example.com", "new.test"));
    EXPECT_EQ((Strings{"jj@example.com|pj|NULL|0", "john@example.com|NULL|$1$j|1", "mary@example.com|pm|NULL|0",
                       "jj@new.test|pj|NULL|0", "john@new.test|NULL|$1$j|1", "mary@new.test|pm|NULL|0"}),
              mailboxes());
    // A domain without mail names still returns 1 and logs nothing.
    EXPECT_EQ(1, add_domain_auth_alias("empty.test", "other.test"));
    EXPECT_TRUE(log.entries.empty());

    // alias1.com is the panel's alias of example.com; its rows go, the domain's stay.
    ASSERT_EQ(1, add_domain_auth_alias("example.com", "alias1.com"));
    // Removes only the alias domain's rows; the return is 0 here.
    EXPECT_EQ(0, rm_domain_auth_alias("alias1.com"));
    EXPECT_EQ((Strings{"example.com|0", "new.test|0"}), dbtest::authDomains());
    // new.test is not an alias in the panel, yet its rows are still removed.
    EXPECT_EQ(0, rm_domain_auth_alias("new.test"));  // not an alias in the panel
    EXPECT_EQ(Strings{"example.com|0"}, dbtest::authDomains());
    // Only example.com's jj, john and mary rows are left.
    EXPECT_EQ(3u, mailboxes().size());
    EXPECT_TRUE(log.entries.empty());
}

// The domain-wide mail alias lookup must give each mail name exactly what
// asking for that mail name gives, quotes and multibyte names included.
TEST_F(PanelDbTest, DomainMailAliasesMatchThePerMailnameLookup) {
    // Includes a domain with no mail names, where the map must come back empty.
    for (const char* domain : {"example.com", "q'uote.test", "m\xc3\xbcnchen.test", "back\\slash.test", "nope.test"}) {
        // The stale entry checks that the call clears the map first; it is not a mail name, so the
        // size check below would fail if it stayed.
        MailAliasesByMailname byMailname{{"stale", {"left over"}}};
        ASSERT_EQ(0, get_mail_aliases_by_domain(nullptr, byMailname, domain)) << domain;
        char** mailnames = nullptr;
        ASSERT_EQ(0, get_mailnames_by_domain(nullptr, &mailnames, domain));
        size_t withAliases = 0;
        for (const std::string& mailname : take(mailnames)) {
            char** aliases = nullptr;
            ASSERT_EQ(0, get_aliases_by_mailname(nullptr, &aliases, mailname.c_str(), domain));
            const Strings expected = take(aliases);
            Strings got;
            if (byMailname.count(mailname)) got = byMailname.at(mailname);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(expected, got) << mailname << "@" << domain;
            // Counts mail names that have aliases; the map must hold exactly those keys, so names
            // without aliases must be absent.
            withAliases += !expected.empty();
        }
        EXPECT_EQ(withAliases, byMailname.size()) << domain;
    }
    EXPECT_TRUE(log.entries.empty());
}

// The clones of a domain alias are stored together: one failing midway (the
// third of four, after jj and john were copied) leaves the credentials as
// they were, whether the failing statement aborts alone or rolls back.
TEST_F(PanelDbTest, DomainAliasCloneFailingMidwayStoresNothing) {
    ASSERT_EQ(0, mailAuthSet("jj", "example.com", "pj", 0));
    ASSERT_EQ(0, mailAuthSet("john", "example.com", "$1$j", MAIL_AUTH_ENCRYPTED));
    ASSERT_EQ(0, mailAuthSet("mary", "example.com", "pm", 0));
    // Four credentials mean four clone inserts, in the order jj, john, mary, solo, with mary
    // third.
    ASSERT_EQ(0, mailAuthSet("solo", "example.com", "ps", 0));
    const Strings before = mailboxes();
    const Strings domainsBefore = dbtest::authDomains();
    for (const char* raise : {"ABORT", "ROLLBACK"}) {
        // The trigger fails only mary's insert into another domain, so her own row at example.com
        // is untouched. ABORT fails just that statement, ROLLBACK ends the whole transaction.
        dbtest::authExec(std::string("CREATE TRIGGER fail_mary BEFORE INSERT ON users WHEN NEW.name = 'mary' AND "
                                     "NEW.dom_id <> (SELECT id FROM domains WHERE name = 'example.com') "
                                     "BEGIN SELECT RAISE(") + raise + ", 'injected'); END");
        log.clear();
        EXPECT_EQ(-1, add_domain_auth_alias("example.com", "new.test")) << raise;
        EXPECT_EQ((Strings{"Unable to execute the mail authorization registration query: injected",
                           "Unable to clone auth record for mary@new.test"}),
                  log.texts())
            << raise;
        // In both modes no clone survives, jj and john included.
        EXPECT_EQ(before, mailboxes()) << raise;
        EXPECT_EQ(domainsBefore, dbtest::authDomains()) << raise;
        // Dropped each round so the next CREATE does not clash and later clones succeed.
        dbtest::authExec("DROP TRIGGER fail_mary");
    }

    // A commit that fails keeps nothing either.
    log.clear();
    {
        dbtest::SqliteFaults faults;
        // Only the COMMIT is interrupted: every insert succeeds, yet nothing may be kept.
        faults.interrupt("COMMIT");
        EXPECT_EQ(-1, add_domain_auth_alias("example.com", "new.test"));
    }
    // The message names the store's current path, so it is read from `mailAuthDB` rather than
    // written out.
    EXPECT_EQ((Strings{"Unable to execute 'COMMIT' on database " + std::string(mailAuthDB) + ": interrupted",
                       "Unable to clone auth records for domain alias new.test"}),
              log.texts());
    EXPECT_EQ(before, mailboxes());

    log.clear();
    // With the fault gone the clone succeeds: 4 rows at example.com plus 4 at new.test gives 8.
    EXPECT_EQ(1, add_domain_auth_alias("example.com", "new.test"));
    EXPECT_EQ(8u, mailboxes().size());
    EXPECT_TRUE(log.entries.empty());
}

// Type 0 accepts leading and trailing dots but rejects two in a row; an unknown type returns 0 and
// logs one info entry.
TEST_F(PanelDbTest, MailValidate) {
    struct Case {
        const char* name;
        int type;
        int accepted;
    } cases[] = {{"john", 0, 1}, {"john.doe", 0, 1}, {".john.", 0, 1}, {"john..doe", 0, 0}, {"..", 0, 0},
                 {"john", 1, 0}};
    for (const Case& c : cases) EXPECT_EQ(c.accepted, mail_validate(c.name, c.type)) << c.name << c.type;
    // Exactly one entry: rejected names under type 0 are not logged.
    ASSERT_EQ(1u, log.entries.size());
    EXPECT_EQ(TAVRO_LOG_INFO, log.entries[0].level);
    EXPECT_EQ("unknown validation_type: 1", log.entries[0].text);
}

// An explicit connection gives the same answer as a null one; a missing limit, a NULL limit and
// quoted injection text all give an empty string, not null.
TEST_F(PanelDbTest, DomainLimit) {
    MysqlHandle connection(db_connect());
    ASSERT_TRUE(connection);
    struct Case {
        const char* id;
        const char* limit;
        MYSQL* connection;
        const char* expected;
    } cases[] = {
        {"1", "mbox_quota", nullptr, "5000"},
        {"1", "mbox_quota", connection.get(), "5000"},
        {"1", "disk_space", nullptr, "-1"},
        {"2", "mbox_quota", nullptr, ""},  // no limits at all
        {"3", "mbox_quota", nullptr, ""},  // the limit is NULL
        {"1", "mbox_quota' OR '1'='1", nullptr, ""},
        {"2' OR '1'='1", "mbox_quota", nullptr, ""},
    };
    for (const Case& c : cases) {
        const char* value = get_dom_Limit(c.id, c.limit, c.connection);
        ASSERT_NE(nullptr, value) << c.id << " " << c.limit;
        EXPECT_STREQ(c.expected, value) << c.id << " " << c.limit;
    }
    // A failing query is a warning and null.
    dbtest::LimitsTableAway away;
    ::testing::internal::CaptureStderr();
    // With the limits table away, the query fails: the result is null and a warning goes to stderr
    // instead of the log.
    EXPECT_EQ(nullptr, get_dom_Limit("1", "mbox_quota", connection.get()));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, err.find("Unable to query domain limit mbox_quota: Table 'kvo.Limits' doesn't exist\n")) << err;
}

// Multibyte domains come back in their ASCII "xn--" form; quotes and backslashes come back escaped
// for SQL. The caller frees the result with `free`.
TEST_F(PanelDbTest, EscapeMailEntity) {
    MysqlHandle connection(db_connect());
    ASSERT_TRUE(connection);
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"example.com", "example.com"},
        {"m\xc3\xbcnchen.test", "xn--mnchen-3ya.test"},
        {"q'uote.test", "q\\'uote.test"},
        {"back\\slash.test", "back\\\\slash.test"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<char, decltype(&free)> escaped(mysql_escape_mail_entity(connection.get(), c.name), free);
        ASSERT_NE(nullptr, escaped) << c.name;
        EXPECT_STREQ(c.expected, escaped.get());
    }
    ::testing::internal::CaptureStderr();
    // A byte that is not valid UTF-8 fails the conversion: the result is null and stderr names the
    // conversion and the input.
    EXPECT_EQ(nullptr, mysql_escape_mail_entity(connection.get(), "bad\xff.test"));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, err.find("idn_toascii(bad\xff.test) failed: ")) << err;
}

}  // namespace
