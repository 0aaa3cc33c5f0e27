// The domain commands through the built binary, with the panel's rows
// changed first as the panel does.
#include <gtest/gtest.h>

#include "commands/commands_fixture.h"

namespace cmdtest {
namespace {

::testing::Environment* const panelDatabase = ::testing::AddGlobalTestEnvironment(new PanelDatabase);

// Reads <mailnames>/<domain>/<mailname>/Maildir/maildirsize, whose first line begins with the byte
// limit.
std::string maildirsize(const std::string& domain, const std::string& mailname) {
    return boxwarden::test::readFile(kMailnames + "/" + domain + "/" + mailname + "/Maildir/maildirsize");
}

// The byte limit of a maildirsize file (its first line, "<bytes>S,...").
long long byteLimit(const std::string& text) { return std::stoll(text.substr(0, text.find('S'))); }

using DomainCommands = CommandsTest;

TEST_F(DomainCommands, AddWritesDomainRecordsAndRoot) {
    panel("INSERT INTO domains (id, name) VALUES (1, 'example.com')");
    ok({"--add-domain", "--domain-name=example.com"});
    // A new domain gets its standard addresses, a virtual domains entry "example.com/" and a
    // directory with mode 0750 owned by root:popuser.
    EXPECT_EQ(standardAddresses("example.com"), table(kVirtual));
    EXPECT_EQ((Records{{"example.com", "example.com/"}}), table(kVirtualDomains));
    EXPECT_EQ(kMailnames + "/example.com 0750 root:popuser\n", tree(kMailnames));

    // An internationalised name is stored in its ASCII form everywhere.
    panel("INSERT INTO domains (id, name) VALUES (2, 'xn--mnchen-3ya.test')");
    // The panel row holds the ASCII (IDNA) form, while the command is given münchen.test and turns
    // it into xn--mnchen-3ya.test.
    ok({"--add-domain", "--domain-name=münchen.test"});
    EXPECT_EQ("xn--mnchen-3ya.test/", table(kVirtualDomains)["xn--mnchen-3ya.test"]);
    EXPECT_EQ("postmaster@localhost.localdomain", table(kVirtual)["postmaster@xn--mnchen-3ya.test"]);
    EXPECT_TRUE(fs::is_directory(kMailnames + "/xn--mnchen-3ya.test"));
}

// The domain quota reaches the mail names that follow the domain default
// (panel quota -1) and only them; without --disk-quota nothing is written.
TEST_F(DomainCommands, QuotaReachesMailnamesFollowingTheDefault) {
    // john has quota -1, so he follows the domain default. mary's own quota of 1000 must never be
    // overwritten by the domain's.
    panel("INSERT INTO domains (id, name) VALUES (1, 'example.com');"
          "INSERT INTO mail (id, mail_name, dom_id, mbox_quota) VALUES (1, 'john', 1, -1), (2, 'mary', 1, 1000)");
    ok({"--add-domain", "--domain-name=example.com"});
    ok({"--add-mailname", "--domain-name=example.com", "--mailname=john"});
    ok({"--add-mailname", "--domain-name=example.com", "--mailname=mary", "--disk-quota=1000"});
    // Saved before the cases, so "unchanged" can be checked by exact comparison.
    const std::string johnBefore = maildirsize("example.com", "john");
    const std::string maryBefore = maildirsize("example.com", "mary");

    struct Case {
        std::vector<std::string> args;
        long long johnQuota;  // written to john's maildirsize; 0: the file is unchanged
    };
    // Re-adding without --disk-quota must leave john's file alone. --add-domain with a quota and
    // --set-domain-disk-quota both rewrite it.
    const Case cases[] = {
        {{"--add-domain", "--domain-name=example.com"}, 0},
        {{"--add-domain", "--domain-name=example.com", "--disk-quota=7000"}, 7000},
        {{"--set-domain-disk-quota", "--domain-name=example.com", "--disk-quota=9000"}, 9000},
    };
    for (const Case& c : cases) {
        ok(c.args);
        if (c.johnQuota == 0) {
            EXPECT_EQ(johnBefore, maildirsize("example.com", "john")) << c.args.back();
        } else {
            // The limit is the quota less what "@attachments" takes.
            const long long limit = byteLimit(maildirsize("example.com", "john"));
            EXPECT_LE(limit, c.johnQuota) << c.args.back();
            EXPECT_GT(limit, c.johnQuota - 4096) << c.args.back();
        }
        // mary's file stays unchanged in every case.
        EXPECT_EQ(maryBefore, maildirsize("example.com", "mary")) << c.args.back();
    }
}

// A name that used to be a domain alias loses every record in that name
// (its declaration, maps and forwards into it) before its own are written.
TEST_F(DomainCommands, AddWhereAnAliasOfThatNameExisted) {
    // Seeds the virtual table with records as if old.com were a domain alias: its declaration, a
    // map, a forward into it and a role address.
    boxwarden::test::makeTable(kVirtual.substr(5),
                               "old.com 1\n"
                               "john@old.com john@example.com\n"
                               "fwd@example.com john@old.com, keep@other.org\n"
                               "postmaster@old.com postmaster@localhost.localdomain\n"
                               "john@example.com john@example.com\n");
    panel("INSERT INTO domains (id, name) VALUES (2, 'old.com')");
    ok({"--add-domain", "--domain-name=old.com"});
    EXPECT_EQ(merged(standardAddresses("old.com"), {{"fwd@example.com", "keep@other.org"},
                                                    {"john@example.com", "john@example.com"}}),
              table(kVirtual));
}

TEST_F(DomainCommands, OffThenOn) {
    panel("INSERT INTO domains (id, name) VALUES (1, 'example.com');"
          "INSERT INTO domainaliases (name, dom_id) VALUES ('alias1.com', 1);"
          "INSERT INTO mail (id, mail_name, dom_id) VALUES (1, 'john', 1);"
          "INSERT INTO mail_aliases (mn_id, alias) VALUES (1, 'jj')");
    ok({"--add-domain", "--domain-name=example.com"});
    ok({"--add-mailname", "--domain-name=example.com", "--mailname=john"});
    ok({"--add-mailbox", "--domain-name=example.com", "--mailname=john"}, {{"KVO_PASSWORD", "pw"}});
    ok({"--add-alias", "--domain-name=example.com", "--mailname=john", "--alias=jj"});
    addHandler("spam", "john@example.com");
    // The mail maps of john and his alias jj, in both the domain and alias1.com, must survive
    // turning the domain off.
    const Records mailRecords = {{"john@example.com", "john@example.com"},
                                 {"john@alias1.com", "john@example.com"},
                                 {"jj@example.com", "john@example.com"},
                                 {"jj@alias1.com", "john@example.com"}};
    const std::string homes = tree(kMailnames);

    // Turning off drops the standard addresses and the virtual domains entry and marks the domain
    // and its alias with 1. The homes and the mail maps are kept, and the handler is disabled.
    ok({"--turn-off-domain", "--domain-name=example.com"});
    EXPECT_EQ(mailRecords, table(kVirtual));
    EXPECT_EQ(Records{}, table(kVirtualDomains));
    EXPECT_EQ("alias1.com 1\nexample.com 1\n", authDomains());
    EXPECT_EQ(homes, tree(kMailnames));
    EXPECT_EQ(std::vector<std::string>{"spam recipient john@example.com before-queue disabled"}, handlers());

    // Turning on brings back what turning off dropped, sets both flags to 0 and enables the
    // handler again.
    ok({"--turn-on-domain", "--domain-name=example.com"});
    EXPECT_EQ(merged(mailRecords, standardAddresses("example.com")), table(kVirtual));
    EXPECT_EQ((Records{{"example.com", "example.com/"}}), table(kVirtualDomains));
    EXPECT_EQ("alias1.com 0\nexample.com 0\n", authDomains());
    EXPECT_EQ(std::vector<std::string>{"spam recipient john@example.com before-queue enabled"}, handlers());
}

TEST_F(DomainCommands, RemoveTakesEverythingOfTheDomain) {
    panel("INSERT INTO domains (id, name) VALUES (1, 'example.com'), (2, 'other.org');"
          "INSERT INTO domainaliases (name, dom_id) VALUES ('alias1.com', 1);"
          "INSERT INTO mail (id, mail_name, dom_id) VALUES (1, 'john', 1), (2, 'ann', 2);"
          "INSERT INTO mail_aliases (mn_id, alias) VALUES (1, 'jj')");
    for (const char* d : {"example.com", "other.org"}) ok({"--add-domain", std::string("--domain-name=") + d});
    ok({"--add-mailname", "--domain-name=example.com", "--mailname=john"});
    ok({"--add-mailbox", "--domain-name=example.com", "--mailname=john"}, {{"KVO_PASSWORD", "pw"}});
    ok({"--add-alias", "--domain-name=example.com", "--mailname=john", "--alias=jj"});
    ok({"--add-mailname", "--domain-name=other.org", "--mailname=ann"});
    ok({"--add-mailbox", "--domain-name=other.org", "--mailname=ann"}, {{"KVO_PASSWORD", "pw2"}});
    // ann redirects into example.com. After the removal, her record keeps only her own address.
    ok({"--add-redirect", "--domain-name=other.org", "--mailname=ann", "--redirect-email=john@example.com"});
    addHandler("spam", "john@example.com");
    addHandler("spam", "ann@other.org");

    ok({"--remove-domain", "--domain-name=example.com"});
    // The alias domain's declaration is not in the domain and stays, as do
    // the role addresses of the alias until the alias is removed.
    EXPECT_EQ(merged(standardAddresses("other.org"), {{"ann@other.org", "ann@other.org"}}), table(kVirtual));
    EXPECT_EQ((Records{{"other.org", "other.org/"}}), table(kVirtualDomains));
    EXPECT_EQ((Records{{"ann@other.org", "other.org/ann/Maildir/"}}), table(kVmailbox));
    EXPECT_FALSE(fs::exists(kMailnames + "/example.com"));
    EXPECT_TRUE(fs::exists(kMailnames + "/other.org/ann/Maildir"));
    // Only ann's credential row is left; john's is removed along with his domain.
    EXPECT_EQ("ann@other.org pw2 - 0\n", authRows());
    EXPECT_EQ(std::vector<std::string>{"spam recipient ann@other.org before-queue enabled"}, handlers());
}

// A credentials database that cannot be changed stops the removal before
// anything else changes.
TEST_F(DomainCommands, RemoveStopsWhenCredentialsCannotBeRemoved) {
    panel("INSERT INTO domains (id, name) VALUES (1, 'example.com')");
    ok({"--add-domain", "--domain-name=example.com"});
    // The homes and both tables are captured, so anything the failed removal did to them would
    // show.
    const std::string before = tree(kMailnames) + dumpText(kVirtual) + dumpText(kVirtualDomains);
    // Text that is not a database makes any change to the credentials fail.
    boxwarden::test::writeFile(kAuthDb, "not a database");
    const RunResult r = run({"--remove-domain", "--domain-name=example.com"});
    EXPECT_EQ(1, r.status);
    // The removal stops before touching homes or tables, so they are exactly as captured.
    EXPECT_EQ(before, tree(kMailnames) + dumpText(kVirtual) + dumpText(kVirtualDomains));
}

TEST_F(DomainCommands, MissingMandatoryOption) {
    struct Case {
        std::vector<std::string> args;
        const char* missing;
    };
    const Case cases[] = {
        {{"--add-domain"}, "domain-name"},
        {{"--remove-domain"}, "domain-name"},
        {{"--turn-on-domain"}, "domain-name"},
        {{"--turn-off-domain"}, "domain-name"},
        {{"--set-domain-disk-quota", "--disk-quota=5"}, "domain-name"},
        {{"--set-domain-disk-quota", "--domain-name=example.com"}, "disk-quota"},
    };
    for (const Case& c : cases) {
        const RunResult r = run(c.args);
        EXPECT_EQ(1, r.status) << c.args[0];
        // A position of 0 means the error output begins with this message.
        EXPECT_EQ(0u, r.err.find(std::string("mandatory option \"--") + c.missing + "\" is not specified\n"))
            << r.err;
    }
}

}  // namespace
}  // namespace cmdtest
