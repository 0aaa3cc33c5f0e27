#include "db/mail_auth.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "db/db_test_support.h"
#include "db/mail_auth_path.h"

namespace {

using dbtest::authDomains;
using dbtest::authExec;
using dbtest::mailboxes;
using Strings = std::vector<std::string>;

class MailAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        mailAuthDBSelectStyle(1);
        ASSERT_EQ(0, mailAuthRecreateDB());
    }
    void TearDown() override { mailAuthDBSelectStyle(1); }

    dbtest::LogCapture log;
};

TEST_F(MailAuthTest, PasswordColumnFollowsTheEncryptedFlag) {
    ASSERT_EQ(0, mailAuthSet("john", "example.com", "clear", 0));
    EXPECT_EQ(Strings{"john@example.com|clear|NULL|0"}, mailboxes());
    // The replace drops the old row: the other column does not keep the old password.
    ASSERT_EQ(0, mailAuthSet("john", "example.com", "$1$crypted", MAIL_AUTH_ENCRYPTED));
    EXPECT_EQ(Strings{"john@example.com|NULL|$1$crypted|0"}, mailboxes());
    ASSERT_EQ(0, mailAuthSet("john", "example.com", "again", MAIL_AUTH_MAILBOX_DISABLED));
    EXPECT_EQ(Strings{"john@example.com|again|NULL|1"}, mailboxes());
    EXPECT_TRUE(log.entries.empty());
}

TEST_F(MailAuthTest, MissingDomainRowIsCreatedWithStatusFromDomainFlagOnly) {
    struct Case {
        const char* domain;
        unsigned char flags;
        const char* expected;
    } cases[] = {
        {"on.test", 0, "on.test|0"},
        {"off.test", MAIL_AUTH_DOMAIN_DISABLED, "off.test|1"},
        {"mailbox-off.test", MAIL_AUTH_MAILBOX_DISABLED | MAIL_AUTH_ENCRYPTED, "mailbox-off.test|0"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, mailAuthRecreateDB());
        ASSERT_EQ(0, mailAuthSet("m", c.domain, "pw", c.flags)) << c.domain;
        EXPECT_EQ(Strings{c.expected}, authDomains()) << c.domain;
        EXPECT_EQ(1u, mailboxes().size()) << c.domain;
    }
    // An existing domain row keeps its status whatever the flags say.
    ASSERT_EQ(0, mailAuthSet("n", "on.test", "pw", MAIL_AUTH_DOMAIN_DISABLED));
    ASSERT_EQ(0, mailAuthRecreateDB());
    ASSERT_EQ(0, mailAuthSet("m", "keep.test", "pw", 0));
    ASSERT_EQ(0, mailAuthSet("n", "keep.test", "pw", MAIL_AUTH_DOMAIN_DISABLED));
    EXPECT_EQ(Strings{"keep.test|0"}, authDomains());
}

TEST_F(MailAuthTest, UnknownDomains) {
    ASSERT_EQ(0, mailAuthSet("john", "example.com", "pw", 0));
    // Removing from, enabling and disabling an unknown domain succeed and write nothing.
    EXPECT_EQ(0, mailAuthRemove("john", "unknown.test"));
    EXPECT_EQ(0, mailAuthDisableDomain("unknown.test"));
    EXPECT_EQ(0, mailAuthEnableDomain("unknown.test"));
    EXPECT_EQ(0, mailAuthRemoveDomain("unknown.test"));
    // Cloning from an unknown domain or mailbox succeeds and writes nothing.
    EXPECT_EQ(0, mailAuthClone("john", "unknown.test", "john", "copy.test"));
    EXPECT_EQ(0, mailAuthClone("nobody", "example.com", "nobody", "copy.test"));
    EXPECT_TRUE(log.entries.empty());
    EXPECT_EQ(Strings{"example.com|0"}, authDomains());
    EXPECT_EQ(Strings{"john@example.com|pw|NULL|0"}, mailboxes());
    // Renaming in an unknown domain is an error.
    EXPECT_EQ(-1, mailAuthRename("john", "jack", "unknown.test"));
    EXPECT_EQ(Strings{"No such domain 'unknown.test' in the mail authentication DB"}, log.texts());
    EXPECT_EQ(TAVRO_LOG_ERR, log.entries.at(0).level);
}

TEST_F(MailAuthTest, DomainStatusRemovalAndRename) {
    ASSERT_EQ(0, mailAuthSet("a", "one.test", "pw1", 0));
    ASSERT_EQ(0, mailAuthSet("b", "one.test", "pw2", 0));
    ASSERT_EQ(0, mailAuthSet("a", "two.test", "pw3", 0));
    ASSERT_EQ(0, mailAuthDisableDomain("one.test"));
    EXPECT_EQ((Strings{"one.test|1", "two.test|0"}), authDomains());
    ASSERT_EQ(0, mailAuthEnableDomain("one.test"));
    EXPECT_EQ((Strings{"one.test|0", "two.test|0"}), authDomains());

    ASSERT_EQ(0, mailAuthRename("a", "c", "one.test"));
    EXPECT_EQ((Strings{"b@one.test|pw2|NULL|0", "c@one.test|pw1|NULL|0", "a@two.test|pw3|NULL|0"}), mailboxes());
    ASSERT_EQ(0, mailAuthRemove("b", "one.test"));
    // The trigger takes the domain's mailboxes with it, and only those.
    ASSERT_EQ(0, mailAuthRemoveDomain("one.test"));
    EXPECT_EQ(Strings{"two.test|0"}, authDomains());
    EXPECT_EQ(Strings{"a@two.test|pw3|NULL|0"}, dbtest::authRows("SELECT u.name || '@two.test', userPassword, "
                                                                "cmusaslsecretPLAIN, status FROM users u"));
    // The schema still refuses a mailbox of a domain that does not exist.
    EXPECT_THROW(authExec("INSERT INTO users (dom_id, name) VALUES (999, 'x')"), std::runtime_error);
}

TEST_F(MailAuthTest, EmptyPasswordRemovesTheMailbox) {
    ASSERT_EQ(0, set_postbox_passwd("john", "example.com", "pw", 0));
    ASSERT_EQ(0, set_postbox_passwd("mary", "example.com", "pw", 0));
    EXPECT_EQ(0, set_postbox_passwd("john", "example.com", "", 0));
    EXPECT_EQ(0, set_postbox_passwd("mary", "example.com", nullptr, MAIL_AUTH_ENCRYPTED));
    EXPECT_TRUE(mailboxes().empty());
    EXPECT_EQ(Strings{"example.com|0"}, authDomains());
}

TEST_F(MailAuthTest, CloneKeepsColumnAndStatuses) {
    ASSERT_EQ(0, mailAuthSet("enc", "src.test", "$1$x", MAIL_AUTH_ENCRYPTED | MAIL_AUTH_MAILBOX_DISABLED |
                                                           MAIL_AUTH_DOMAIN_DISABLED));
    ASSERT_EQ(0, mailAuthSet("clr", "src.test", "plain", 0));
    authExec("INSERT INTO users (dom_id, name) SELECT id, 'nopw' FROM domains WHERE name = 'src.test'");
    ASSERT_EQ(0, mailAuthClone("enc", "src.test", "enc2", "dst.test"));
    ASSERT_EQ(0, mailAuthClone("clr", "src.test", "clr", "dst.test"));
    ASSERT_EQ(0, mailAuthClone("nopw", "src.test", "nopw", "dst.test"));
    // The new destination domain row takes the source domain's status.
    EXPECT_EQ((Strings{"dst.test|1", "src.test|1"}), authDomains());
    EXPECT_EQ((Strings{"clr@dst.test|plain|NULL|0", "enc2@dst.test|NULL|$1$x|1", "nopw@dst.test|NULL|NULL|0",
                       "clr@src.test|plain|NULL|0", "enc@src.test|NULL|$1$x|1", "nopw@src.test|NULL|NULL|0"}),
              mailboxes());
    EXPECT_TRUE(log.entries.empty());
}

TEST_F(MailAuthTest, NamesAreBoundNotSpliced) {
    const char* odd[] = {"o'brien", "a\"b", "x'); DROP TABLE users; --", "m\xc3\xbcller"};
    for (const char* name : odd) ASSERT_EQ(0, mailAuthSet(name, "q'uote.test", name, 0)) << name;
    EXPECT_EQ(4u, mailboxes().size());
    for (const char* name : odd) ASSERT_EQ(0, mailAuthRemove(name, "q'uote.test")) << name;
    EXPECT_TRUE(mailboxes().empty());
}

TEST_F(MailAuthTest, MissingDatabaseIsAnErrorAndNotCreated) {
    const char* missing = "/var/spool/postfix/tavro/missing.db";
    mailAuthDBSetPath(missing);
    EXPECT_EQ(-1, mailAuthSet("john", "example.com", "pw", 0));
    EXPECT_EQ(-1, mailAuthClone("john", "example.com", "john", "b.test"));
    EXPECT_EQ((Strings{"Unable to open database /var/spool/postfix/tavro/missing.db: unable to open database file",
                       "Unable to open database /var/spool/postfix/tavro/missing.db: unable to open database file",
                       "Unable to get users list from MTA password database"}),
              log.texts());
    EXPECT_NE(0, access(missing, F_OK));
}

TEST_F(MailAuthTest, RecreateGivesThePostfixFileToPostfixUnreadableByOthers) {
    ASSERT_EQ(0, mailAuthSet("john", "example.com", "pw", 0));
    authExec("PRAGMA user_version = 7");
    ASSERT_EQ(0, mailAuthRecreateDB());
    EXPECT_TRUE(mailboxes().empty());
    EXPECT_EQ(Strings{"0"}, dbtest::authRows("PRAGMA user_version"));
    struct stat st;
    ASSERT_EQ(0, stat(mailAuthDB, &st));
    passwd* postfix = getpwnam("postfix");
    ASSERT_NE(nullptr, postfix);
    EXPECT_EQ(postfix->pw_uid, st.st_uid);
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

// Every failure message, each provoked through the real library: a missing
// table makes prepare fail, a lowered length limit makes a text bind fail,
// and an interrupted statement makes its step fail.
TEST_F(MailAuthTest, FailureMessages) {
    const std::string longText(2000, 'x');
    const char* L = longText.c_str();
    const std::string insertEnc =
        "INSERT OR REPLACE INTO users (name, cmusaslsecretPLAIN, status, dom_id) VALUES (?, ?, ?, ?)";
    const std::string insertClr = "INSERT OR REPLACE INTO users (name, userPassword, status, dom_id) VALUES (?, ?, ?, ?)";
    const std::string tooBig = "string or blob too big";
    const std::string usersList = "Unable to get users list from MTA password database";
    struct Case {
        const char* name;
        const char* dropTable;  // before the call
        int maxLength;
        const char* interrupt;
        std::function<int()> call;
        Strings expected;
    };
    const Case cases[] = {
        {"prepare", "users", 0, nullptr, [] { return mailAuthSet("m", "example.com", "pw", 0); },
         {"Unable to prepare SQL statement for query '" + insertClr + "': no such table: users"}},
        {"lookup bind", nullptr, 1000, nullptr, [L] { return mailAuthSet("m", L, "pw", 0); },
         {"Unable to bind parameter domain name '" + longText +
              "' to  SQL statement for query 'SELECT id FROM domains WHERE name=?': " + tooBig,
          "No such domain '" + longText + "' in the mail authentication DB"}},
        {"lookup step", nullptr, 0, "SELECT id FROM domains", [] { return mailAuthRemove("m", "example.com"); },
         {"Unable to execute the domain selection query: interrupted"}},
        {"domain insert step", nullptr, 0, "INSERT INTO domains", [] { return mailAuthSet("m", "new.test", "pw", 0); },
         {"Unable to execute the mail domain authentication registration query: interrupted",
          "No such domain 'new.test' in the mail authentication DB"}},
        {"set bind mailname", nullptr, 1000, nullptr, [L] { return mailAuthSet(L, "example.com", "pw", 0); },
         {"Unable to bind parameter mailname '" + longText + "' to SQL statement for query '" + insertClr + "': " +
          tooBig}},
        {"set bind password", nullptr, 1000, nullptr,
         [L] { return mailAuthSet("m", "example.com", L, MAIL_AUTH_ENCRYPTED); },
         {"Unable to bind parameter password for mail address 'm@example.com' to SQL statement for query '" +
          insertEnc + "': " + tooBig}},
        {"set step", nullptr, 0, "INSERT OR REPLACE", [] { return mailAuthSet("m", "example.com", "pw", 0); },
         {"Unable to execute the mail authorization registration query: interrupted"}},
        {"remove bind", nullptr, 1000, nullptr, [L] { return mailAuthRemove(L, "example.com"); },
         {"Unable to bind parameter mailname '" + longText +
          "' to  SQL statement for query 'DELETE FROM users WHERE name=? AND dom_id=?': " + tooBig}},
        {"remove step", nullptr, 0, "DELETE FROM users", [] { return mailAuthRemove("m", "example.com"); },
         {"Unable to execute the mail authorization removal query: interrupted"}},
        {"rename unknown", nullptr, 0, nullptr, [] { return mailAuthRename("a", "b", "nope.test"); },
         {"No such domain 'nope.test' in the mail authentication DB"}},
        {"rename bind new", nullptr, 1000, nullptr, [L] { return mailAuthRename("m", L, "example.com"); },
         {"Unable to bind parameter new mailname '" + longText +
          "' to  SQL statement for query 'UPDATE users SET name=? WHERE name=? AND dom_id=?': " + tooBig}},
        {"rename bind old", nullptr, 1000, nullptr, [L] { return mailAuthRename(L, "n", "example.com"); },
         {"Unable to bind parameter old mailname '" + longText +
          "' to  SQL statement for query 'UPDATE users SET name=? WHERE name=? AND dom_id=?': " + tooBig}},
        {"rename step", nullptr, 0, "UPDATE users", [] { return mailAuthRename("m", "n", "example.com"); },
         {"Unable to execute the mail authorization renaming query: interrupted"}},
        {"status bind domain", nullptr, 1000, nullptr, [L] { return mailAuthDisableDomain(L); },
         {"Unable to bind parameter domain name '" + longText +
          "' to  SQL statement for query 'UPDATE domains SET status=? WHERE name=?': " + tooBig}},
        {"status step", nullptr, 0, "UPDATE domains", [] { return mailAuthEnableDomain("example.com"); },
         {"Unable to execute the mail domain authorization status change query: interrupted"}},
        {"remove domain bind", nullptr, 1000, nullptr, [L] { return mailAuthRemoveDomain(L); },
         {"Unable to bind parameter domain name '" + longText +
          "' to SQL statement for query 'DELETE FROM domains WHERE name=?': " + tooBig}},
        {"remove domain step", nullptr, 0, "DELETE FROM domains", [] { return mailAuthRemoveDomain("example.com"); },
         {"Unable to execute the domain mail authorization removal query: interrupted"}},
        {"clone prepare", "users", 0, nullptr, [] { return mailAuthClone("m", "example.com", "m", "b.test"); },
         {"Unable to prepare SQL statement for query 'SELECT name, userPassword, cmusaslsecretPLAIN, status FROM "
          "users WHERE dom_id=? AND name=?': no such table: users",
          usersList}},
        {"clone domain", nullptr, 0, "SELECT id, status", [] { return mailAuthClone("m", "example.com", "m", "b.test"); },
         {"Unable to get domain id: interrupted", "Unable to get mail domain id for: example.com", usersList}},
        {"clone bind", nullptr, 1000, nullptr, [L] { return mailAuthClone(L, "example.com", "m", "b.test"); },
         {"Unable to bind parameter bind mailname " + longText + ": " + tooBig, usersList}},
        {"clone user", nullptr, 0, "SELECT name, userPassword", [] {
             return mailAuthClone("m", "example.com", "m", "b.test");
         },
         {"Unable to get passwd for mailname: m: interrupted", usersList}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, mailAuthRecreateDB());
        ASSERT_EQ(0, mailAuthSet("m", "example.com", "pw", 0));
        if (c.dropTable) authExec(std::string("DROP TABLE ") + c.dropTable);
        const auto before = c.dropTable ? Strings{} : mailboxes();
        log.clear();
        int rc;
        {
            dbtest::SqliteFaults faults;
            faults.maxLength(c.maxLength);
            if (c.interrupt) faults.interrupt(c.interrupt);
            rc = c.call();
        }
        EXPECT_EQ(-1, rc) << c.name;
        EXPECT_EQ(c.expected, log.texts()) << c.name;
        for (const auto& e : log.entries) EXPECT_EQ(TAVRO_LOG_ERR, e.level) << c.name;
        if (!c.dropTable) {
            EXPECT_EQ(before, mailboxes()) << c.name;
        }
    }
}

// Another process holds a write transaction for 300 ms, far longer than the
// busy timeout, so only the retry loop carries the operation through. An
// exclusive lock keeps even the schema from being read (prepare waits); an
// immediate one lets reads through and stops the write (step waits). The
// holder waits out the operation's own shared lock at COMMIT as any writer
// does, and the wait is measured from the moment the holder took its lock,
// so neither side's result depends on how busy the machine is.
TEST_F(MailAuthTest, WaitsOutAnotherWriterAndSucceeds) {
    // What the lock holder tells the test: whether it holds the lock, and since when.
    struct Locked {
        char ok;
        std::chrono::steady_clock::time_point at;
    };
    ASSERT_EQ(0, mailAuthSet("john", "example.com", "old", 0));
    const char* locks[] = {"BEGIN EXCLUSIVE", "BEGIN IMMEDIATE"};
    const std::function<int()> operations[] = {
        [] { return mailAuthSet("john", "example.com", "new", 0); },
        [] { return mailAuthClone("john", "example.com", "john", "copy.test"); },
    };
    for (const char* lock : locks) {
        for (const auto& operation : operations) {
            int ready[2];
            ASSERT_EQ(0, pipe(ready));
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                close(ready[0]);
                sqlite3* db = nullptr;
                sqlite3_open_v2(mailAuthDB, &db, SQLITE_OPEN_READWRITE, nullptr);
                sqlite3_busy_timeout(db, 30000);
                std::string begin = std::string(lock) + "; UPDATE domains SET status = status;";
                int rc = sqlite3_exec(db, begin.c_str(), nullptr, nullptr, nullptr);
                Locked locked{rc == SQLITE_OK ? 'y' : 'n', std::chrono::steady_clock::now()};
                if (write(ready[1], &locked, sizeof locked) != sizeof locked) _exit(1);
                usleep(300 * 1000);
                rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
                sqlite3_close(db);
                _exit(rc == SQLITE_OK ? 0 : 1);
            }
            close(ready[1]);
            Locked locked{};
            ASSERT_EQ(static_cast<ssize_t>(sizeof locked), read(ready[0], &locked, sizeof locked));
            close(ready[0]);
            ASSERT_EQ('y', locked.ok);
            EXPECT_EQ(0, operation()) << lock;
            // The holder commits no earlier than 300 ms after it locked.
            EXPECT_GE(std::chrono::steady_clock::now() - locked.at, std::chrono::milliseconds(300)) << lock;
            int status = 0;
            ASSERT_EQ(child, waitpid(child, &status, 0));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << lock;
        }
    }
    EXPECT_TRUE(log.entries.empty());
    EXPECT_EQ((Strings{"john@copy.test|new|NULL|0", "john@example.com|new|NULL|0"}), mailboxes());
}

// Two runs adding a mailbox each to the same new domain at the same moment
// both select no domain row and both insert one; the run that loses the
// unique constraint must still store its mailbox.
TEST_F(MailAuthTest, ParallelMailboxesOfOneNewDomainAreAllKept) {
    const int kDomains = 100;
    int gate[2];
    ASSERT_EQ(0, pipe(gate));
    std::vector<pid_t> children;
    for (int d = 0; d < kDomains; ++d) {
        for (const char* mailname : {"first", "second"}) {
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                close(gate[1]);
                char c;
                // Every child waits here until the parent opens the gate.
                if (read(gate[0], &c, 1) != 0) _exit(2);
                std::string domain = "new" + std::to_string(d) + ".test";
                _exit(mailAuthSet(mailname, domain.c_str(), "pw", 0) == 0 ? 0 : 1);
            }
            children.push_back(child);
        }
    }
    close(gate[0]);
    close(gate[1]);
    int failed = 0;
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    EXPECT_EQ(0, failed);
    EXPECT_EQ(size_t(2 * kDomains), mailboxes().size());
    EXPECT_EQ(size_t(kDomains), authDomains().size());
}

}  // namespace
