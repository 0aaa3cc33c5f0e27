// The mail name commands through the built binary, with the panel's rows
// changed first as the panel does.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/commands_fixture.h"

namespace cmdtest {
namespace {

// example.com with the alias alias1.com; john with the mail alias jj.
class MailnameCommands : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        panel("INSERT INTO Limits (id, limit_name, value) VALUES (10, 'mbox_quota', '5000');"
              "INSERT INTO domains (id, name, limits_id) VALUES (1, 'example.com', 10);"
              "INSERT INTO domainaliases (name, dom_id) VALUES ('alias1.com', 1);");
        ok({"--add-domain", "--domain-name=example.com"});
        panel("INSERT INTO mail (id, mail_name, dom_id) VALUES (1, 'john', 1);"
              "INSERT INTO mail_aliases (mn_id, alias) VALUES (1, 'jj')");
    }

    static std::string home(const std::string& mailname) { return kMailnames + "/example.com/" + mailname; }
    static std::string file(const std::string& path) { return boxwarden::test::readFile(path); }

    // john with a mailbox, the alias jj and a handler on each address.
    void makeJohn() {
        ok({"--add-mailname", "--domain-name=example.com", "--mailname=john"});
        ok({"--add-mailbox", "--domain-name=example.com", "--mailname=john"}, {{"KVO_PASSWORD", "pw"}});
        ok({"--add-alias", "--domain-name=example.com", "--mailname=john", "--alias=jj"});
        for (const char* address : {"john@example.com", "john@alias1.com", "jj@alias1.com"})
            addHandler("spam", address);
    }
};

TEST_F(MailnameCommands, AddWritesRecordsAtDomainAndAliasesAndTheHome) {
    ok({"--add-mailname", "--domain-name=example.com", "--mailname=john"});
    EXPECT_EQ((Records{{"john@example.com", "example.com/john/Maildir/"}}), table(kVmailbox));
    EXPECT_EQ(merged(standardAddresses("example.com"),
                     {{"john@example.com", "john@example.com"}, {"john@alias1.com", "john@example.com"}}),
              table(kVirtual));
    const std::string listing = tree(home("john"));
    for (const std::string& line :
         {home("john") + "/.qmail 0600 popuser:popuser [| true\n]", home("john") + "/Maildir 0700 popuser:popuser",
          home("john") + "/Maildir/new 0700 popuser:popuser", home("john") + "/@attachments 0700 popuser:popuser"})
        EXPECT_NE(std::string::npos, listing.find(line + "\n")) << line << "\n" << listing;
    // No credentials until the mailbox is made.
    EXPECT_EQ("", authRows());
}

// With --disk-quota the mailbox gets that quota; without, the domain's
// default, also over a quota left from an earlier mailbox of the name.
TEST_F(MailnameCommands, QuotaGivenOrDomainDefault) {
    const std::string maildirsize = home("john") + "/Maildir/maildirsize";
    ok({"--add-mailname", "--domain-name=example.com", "--mailname=john", "--disk-quota=850000"});
    const std::string withQuota = file(maildirsize);
    EXPECT_EQ('8', withQuota[0]) << withQuota;
    EXPECT_EQ(6u, withQuota.find('S')) << withQuota;
    ok({"--add-mailname", "--domain-name=example.com", "--mailname=john"});
    const std::string withDefault = file(maildirsize);
    EXPECT_EQ(4u, withDefault.find('S')) << withDefault;  // about 5000 less the attachments
    ok({"--set-mailbox-disk-quota", "--domain-name=example.com", "--mailname=john", "--disk-quota=300000"});
    EXPECT_EQ('2', file(maildirsize)[0]) << file(maildirsize);  // 300000 less the attachments
}

TEST_F(MailnameCommands, MailboxCredentialsByPasswordVariable) {
    ok({"--add-mailname", "--domain-name=example.com", "--mailname=john"});
    struct Case {
        Env env;
        std::vector<std::string> extra;
        std::string rows;
    };
    const Case cases[] = {
        {{{"KVO_PASSWORD", "plain"}}, {}, "john@alias1.com plain - 0\njohn@example.com plain - 0\n"},
        {{{"KVO_CRYPTED_PASSWORD", "$1$xy$hash"}}, {}, "john@alias1.com - $1$xy$hash 0\njohn@example.com - $1$xy$hash 0\n"},
        // The clear password wins when both are set; an empty one does not count.
        {{{"KVO_PASSWORD", "p2"}, {"KVO_CRYPTED_PASSWORD", "c2"}}, {}, "john@alias1.com p2 - 0\njohn@example.com p2 - 0\n"},
        {{{"KVO_PASSWORD", ""}, {"KVO_CRYPTED_PASSWORD", "c3"}}, {"-D"}, "john@alias1.com - c3 0\njohn@example.com - c3 0\n"},
        // Without a password the credentials go, and delivery stays on.
        {{}, {}, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--add-mailbox", "--domain-name=example.com", "--mailname=john"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // -D only decides the status of domain rows made on the way.
        if (!c.extra.empty()) sqlite("DELETE FROM domains");
        ok(args, c.env);
        if (!c.extra.empty()) {
            EXPECT_EQ("alias1.com 1\nexample.com 1\n", authDomains());
        }
        EXPECT_EQ(c.rows, authRows());
        EXPECT_EQ("| true\n| /usr/bin/deliverquota ./Maildir\n", file(home("john") + "/.qmail"));
    }
    ok({"--remove-mailbox", "--domain-name=example.com", "--mailname=john"});
    EXPECT_EQ("| true\n", file(home("john") + "/.qmail"));
}

// Neither password variable reaches a program the run starts, whichever of
// them was used: postmap, standing in for every child, records its own.
TEST_F(MailnameCommands, NoChildSeesEitherPasswordVariable) {
    const std::string seen = "/tmp/postmap-env", real = "/tmp/real-postmap";
    std::filesystem::copy_file("/usr/sbin/postmap", real, std::filesystem::copy_options::skip_existing);
    boxwarden::test::ToolOverride postmap(
        "/usr/sbin/postmap", "echo run >> " + seen + "; env | grep '^KVO_' >> " + seen + "\nexec " + real + " \"$@\"");
    ok({"--add-mailname", "--domain-name=example.com", "--mailname=john"}, {{"KVO_CRYPTED_PASSWORD", "c1"}});
    ok({"--add-mailbox", "--domain-name=example.com", "--mailname=john"},
       {{"KVO_PASSWORD", "p2"}, {"KVO_CRYPTED_PASSWORD", "c2"}});
    EXPECT_EQ("john@alias1.com p2 - 0\njohn@example.com p2 - 0\n", authRows());
    const std::string lines = file(seen);
    EXPECT_NE(std::string::npos, lines.find("run\n")) << "no child ran";
    EXPECT_EQ(std::string::npos, lines.find("KVO_")) << lines;
}

// --set-password reaches the mail aliases of the name, --add-mailbox does not.
TEST_F(MailnameCommands, SetPasswordFansOutToMailAliases) {
    makeJohn();
    EXPECT_EQ("jj@alias1.com pw - 0\njj@example.com pw - 0\njohn@alias1.com pw - 0\njohn@example.com pw - 0\n",
              authRows());
    ok({"--add-mailbox", "--domain-name=example.com", "--mailname=john"}, {{"KVO_PASSWORD", "new"}});
    EXPECT_EQ("jj@alias1.com pw - 0\njj@example.com pw - 0\njohn@alias1.com new - 0\njohn@example.com new - 0\n",
              authRows());
    ok({"--set-password", "--domain-name=example.com", "--mailname=john"}, {{"KVO_CRYPTED_PASSWORD", "c"}});
    EXPECT_EQ("jj@alias1.com - c 0\njj@example.com - c 0\njohn@alias1.com - c 0\njohn@example.com - c 0\n",
              authRows());
    ok({"--set-password", "--domain-name=example.com", "--mailname=john"});
    EXPECT_EQ("", authRows());
}

TEST_F(MailnameCommands, RenameMovesEverything) {
    makeJohn();
    // A forward of another account that points to the old address.
    ok({"--add-mailname", "--domain-name=example.com", "--mailname=ann"});
    boxwarden::test::writeFile(home("john") + "/Maildir/new/1.msg", "Subject: kept\n\nbody\n");
    panel("UPDATE mail SET mail_name = 'johnny' WHERE id = 1");
    {
        // The forward is written the way the panel's catch-all writes it.
        std::string source;
        for (const auto& [k, v] : table(kVirtual)) source += k + " " + v + "\n";
        source += "fwd@example.com john@example.com, ann@example.com\n";
        boxwarden::test::makeTable(kVirtual.substr(5), source);
    }

    ok({"--rename-mailname", "--domain-name=example.com", "--old-mailname=john", "--new-mailname=johnny"},
       {{"KVO_PASSWORD", "whatever"}});
    EXPECT_EQ((Records{{"johnny@example.com", "example.com/johnny/Maildir/"},
                       {"ann@example.com", "example.com/ann/Maildir/"}}),
              table(kVmailbox));
    EXPECT_EQ(merged(standardAddresses("example.com"), {{"johnny@example.com", "johnny@example.com"},
                                                        {"johnny@alias1.com", "johnny@example.com"},
                                                        {"jj@example.com", "johnny@example.com"},
                                                        {"jj@alias1.com", "johnny@example.com"},
                                                        {"ann@example.com", "ann@example.com"},
                                                        {"ann@alias1.com", "ann@example.com"},
                                                        {"fwd@example.com", "johnny@example.com, ann@example.com"}}),
              table(kVirtual));
    EXPECT_FALSE(fs::exists(home("john")));
    EXPECT_EQ("Subject: kept\n\nbody\n", file(home("johnny") + "/Maildir/new/1.msg"));
    // The password's value is not used: the credentials keep theirs.
    EXPECT_EQ("jj@alias1.com pw - 0\njj@example.com pw - 0\njohnny@alias1.com pw - 0\njohnny@example.com pw - 0\n",
              authRows());
    // The handler at the domain alias follows the name as its record there does.
    EXPECT_EQ((std::vector<std::string>{"spam recipient jj@alias1.com before-queue enabled",
                                        "spam recipient johnny@alias1.com before-queue enabled",
                                        "spam recipient johnny@example.com before-queue enabled"}),
              handlers());

    // Without a password the renamed name is left without credentials, but
    // its addresses at the domain alias still follow it.
    panel("UPDATE mail SET mail_name = 'jo' WHERE id = 1");
    ok({"--rename-mailname", "--domain-name=example.com", "--old-mailname=johnny", "--new-mailname=jo"});
    EXPECT_EQ("jj@alias1.com pw - 0\njj@example.com pw - 0\n", authRows());
    EXPECT_TRUE(fs::exists(home("jo") + "/Maildir/new/1.msg"));
    const Records renamed = table(kVirtual);
    EXPECT_EQ("jo@example.com", renamed.at("jo@alias1.com"));
    EXPECT_EQ("jo@example.com", renamed.at("jj@alias1.com"));
    EXPECT_EQ(0u, renamed.count("johnny@alias1.com"));
}

// The credentials rename fails at the domain itself: the aliases are still
// renamed, the status is -1 and the handlers stay where they were.
TEST_F(MailnameCommands, RenameWithCredentialsFailingAtTheDomain) {
    makeJohn();
    sqlite("DELETE FROM domains WHERE name = 'example.com'");
    panel("UPDATE mail SET mail_name = 'johnny' WHERE id = 1");
    const RunResult r =
        run({"--rename-mailname", "--domain-name=example.com", "--old-mailname=john", "--new-mailname=johnny"},
            {{"KVO_PASSWORD", "x"}});
    EXPECT_EQ(255, r.status) << r.err;
    EXPECT_EQ("jj@alias1.com pw - 0\njohnny@alias1.com pw - 0\n", authRows());
    EXPECT_EQ("johnny@example.com", table(kVirtual)["johnny@alias1.com"]);
    EXPECT_EQ((std::vector<std::string>{"spam recipient jj@alias1.com before-queue enabled",
                                        "spam recipient john@alias1.com before-queue enabled",
                                        "spam recipient john@example.com before-queue enabled"}),
              handlers());
}

// The credentials rename fails at the second of three domain aliases: the
// name's addresses move at exactly the aliases whose credentials moved
// before it (the first), as the alias-by-alias order left them, and the
// handlers stay.
TEST_F(MailnameCommands, RenameFailingAtADomainAliasMovesAddressesOnlyWhereCredentialsMoved) {
    makeJohn();
    for (const char* alias : {"alias2.com", "alias3.com"}) {
        panel(std::string("INSERT INTO domainaliases (name, dom_id) VALUES ('") + alias + "', 1)");
        ok({"--add-domain-alias", "--domain-name=example.com", std::string("--domain-alias-name=") + alias,
            "--set-reject"});
    }
    sqlite("CREATE TRIGGER injected BEFORE UPDATE ON users"
           " WHEN OLD.dom_id = (SELECT id FROM domains WHERE name = 'alias2.com')"
           " BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    panel("UPDATE mail SET mail_name = 'johnny' WHERE id = 1");
    const RunResult r =
        run({"--rename-mailname", "--domain-name=example.com", "--old-mailname=john", "--new-mailname=johnny"},
            {{"KVO_PASSWORD", "x"}});
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ("jj@alias1.com pw - 0\njj@alias2.com pw - 0\njj@alias3.com pw - 0\njj@example.com pw - 0\n"
              "john@alias2.com pw - 0\njohn@alias3.com pw - 0\n"
              "johnny@alias1.com pw - 0\njohnny@example.com pw - 0\n",
              authRows());
    Records name;
    for (const auto& [key, value] : table(kVirtual))
        if (key.rfind("john", 0) == 0) name.emplace(key, value);
    EXPECT_EQ((Records{{"johnny@example.com", "johnny@example.com"},
                       {"johnny@alias1.com", "johnny@example.com"},
                       {"john@alias2.com", "johnny@example.com"},
                       {"john@alias3.com", "johnny@example.com"}}),
              name);
    EXPECT_EQ((std::vector<std::string>{"spam recipient jj@alias1.com before-queue enabled",
                                        "spam recipient john@alias1.com before-queue enabled",
                                        "spam recipient john@alias2.com before-queue enabled",
                                        "spam recipient john@alias3.com before-queue enabled",
                                        "spam recipient john@example.com before-queue enabled"}),
              handlers());
}

// Renaming onto an existing mail name is refused before any change: both
// names keep their records, homes, credentials and handlers.
TEST_F(MailnameCommands, RenameOntoAnExistingMailnameChangesNothing) {
    makeJohn();
    ok({"--add-mailname", "--domain-name=example.com", "--mailname=johnny"});
    ok({"--add-mailbox", "--domain-name=example.com", "--mailname=johnny"}, {{"KVO_PASSWORD", "other"}});
    const std::string before = snapshot();
    const RunResult r =
        run({"--rename-mailname", "--domain-name=example.com", "--old-mailname=john", "--new-mailname=johnny"},
            {{"KVO_PASSWORD", "x"}});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.err.find("Fatal error: boost::filesystem::filesystem_error(")) << r.err;
    EXPECT_EQ(before, snapshot());
}

// A mail home that cannot be renamed (it has gone from under its records)
// rolls both tables back; nothing else has changed.
TEST_F(MailnameCommands, RenameFailingAtTheMailHomeRollsBothTablesBack) {
    makeJohn();
    fs::remove_all(home("john"));
    const std::string before = snapshot();
    const RunResult r =
        run({"--rename-mailname", "--domain-name=example.com", "--old-mailname=john", "--new-mailname=johnny"},
            {{"KVO_PASSWORD", "x"}});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.err.find("Fatal error: boost::filesystem::filesystem_error(")) << r.err;
    EXPECT_EQ(before, snapshot());
}

// When the roll-back fails too, the operator is told which tables are out
// of step, and the first error still ends the command.
TEST_F(MailnameCommands, RenameWhoseRollBackFailsSaysSo) {
    makeJohn();
    fs::remove_all(home("john"));
    // Record updates after the first two (the rename's own, one per table) fail.
    boxwarden::test::PostmapWrapper wrapper(
        "if [ \"$1 $2\" = '-r -i' ]; then n=$(cat /tmp/dumps 2>/dev/null || echo 0); n=$((n + 1)); echo $n > /tmp/dumps;"
        " [ $n -le 2 ] || { echo 'postmap: fatal: injected' >&2; exit 1; }; fi");
    const RunResult r =
        run({"--rename-mailname", "--domain-name=example.com", "--old-mailname=john", "--new-mailname=johnny"},
            {{"KVO_PASSWORD", "x"}});
    fs::remove("/tmp/dumps");
    EXPECT_EQ(1, r.status);
    const std::string tail =
        " used by Tavro.\nMail system may be not usable at the moment and it cannot be repaired automatically.\n"
        "Constact Norvane support to resolve this issue.\n";
    EXPECT_EQ(0u, r.err.find("CRITICAL ERROR: Unable to properly restore Postfix Virtual Aliases Database" + tail +
                             "CRITICAL ERROR: Unable to properly restore Postfix Virtual Mailboxes Database" + tail +
                             "Fatal error: boost::filesystem::filesystem_error("))
        << r.err;
}

TEST_F(MailnameCommands, MailboxSizeInBytesAndBlocks) {
    ok({"--add-mailname", "--domain-name=example.com", "--mailname=john"});
    fs::remove(home("john") + "/Maildir/maildirsize");  // counted from the files
    const auto size = [&](bool blocks) {
        std::vector<std::string> args = {"--get-mailbox-size", "--domain-name=example.com", "--mailname=john"};
        if (blocks) args.push_back("--in-blocks");
        const RunResult r = run(args);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(std::string::npos, r.out.find_first_not_of("0123456789")) << "'" << r.out << "'";
        return std::stoll(r.out);
    };
    const long long empty = size(false);
    const long long emptyInBlocks = size(true);
    boxwarden::test::writeFile(home("john") + "/Maildir/new/1.msg", std::string(1234, 'x'));
    EXPECT_EQ(empty + 1234, size(false));
    EXPECT_EQ(emptyInBlocks + 1234, size(true));  // the flag counts the attachments only

    const RunResult missing = run({"--get-mailbox-size", "--domain-name=example.com", "--mailname=../x"});
    EXPECT_EQ(1, missing.status);
    EXPECT_EQ("", missing.out.substr(0, missing.out.find("Fatal")));
}

TEST_F(MailnameCommands, RemoveTakesRecordsHomeCredentialsAndHandlers) {
    makeJohn();
    addHandler("spam", "jj@example.com");
    addHandler("spam", "jj@alias1.com");
    ok({"--remove-mailname", "--domain-name=example.com", "--mailname=john"});
    // The mail alias's records stay until the alias is removed.
    EXPECT_EQ(merged(standardAddresses("example.com"),
                     {{"jj@example.com", "john@example.com"}, {"jj@alias1.com", "john@example.com"}}),
              table(kVirtual));
    EXPECT_EQ(Records{}, table(kVmailbox));
    EXPECT_FALSE(fs::exists(home("john")));
    EXPECT_EQ("", authRows());
    EXPECT_EQ(std::vector<std::string>{}, handlers());
}

// Of several missing options the one declared last is reported, so the
// declaration order shows.
TEST_F(MailnameCommands, MissingMandatoryOptionInTableOrder) {
    struct Case {
        std::vector<std::string> args;
        const char* missing;
    };
    const Case cases[] = {
        {{"--add-mailname"}, "mailname"},
        {{"--add-mailname", "--mailname=john"}, "domain-name"},
        {{"--add-mailname", "--domain-name=example.com"}, "mailname"},
        {{"--rename-mailname", "--domain-name=example.com"}, "new-mailname"},
        {{"--rename-mailname", "--new-mailname=b"}, "old-mailname"},
        {{"--rename-mailname", "--domain-name=example.com", "--old-mailname=a"}, "new-mailname"},
        {{"--set-mailbox-disk-quota", "--domain-name=example.com", "--mailname=john"}, "disk-quota"},
        {{"--get-mailbox-size", "--in-blocks", "--mailname=john"}, "domain-name"},
        {{"--set-password", "--domain-name=example.com"}, "mailname"},
        {{"--add-mailbox", "--domain-name=example.com", "-D"}, "mailname"},
        {{"--remove-mailbox", "--mailname=john"}, "domain-name"},
        {{"--remove-mailname", "--domain-name=example.com"}, "mailname"},
    };
    for (const Case& c : cases) {
        const RunResult r = run(c.args);
        EXPECT_EQ(1, r.status) << c.args[0];
        EXPECT_EQ(0u, r.err.find(std::string("mandatory option \"--") + c.missing + "\" is not specified\n"))
            << c.args[0] << "\n" << r.err;
    }
}

}  // namespace
}  // namespace cmdtest
