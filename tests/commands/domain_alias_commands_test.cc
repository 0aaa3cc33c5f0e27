// Domain aliases, mail for unknown addresses and DomainKeys keys through the
// built binary, with the panel's rows changed first as the panel does.
#include <gtest/gtest.h>

#include "commands/commands_fixture.h"

namespace cmdtest {
namespace {

// Each domain's key sits at kKeys/<domain>/default, the path keyOf reads; SetUp empties this
// directory before every test.
const std::string kKeys = "/etc/domainkeys";
// The opening of a bounce's aliases value, a quoted pipe to the bounce program. A test appends the
// phrase and the closing quote, so "--phrase=Gone" is expected as kBounce + " Gone\"" and no
// phrase as kBounce + "\"".
const std::string kBounce = "\"|/usr/lib/tavro-9.0/bouncemessage";

// Returns the key text, or "(none)" when the domain has no key file, so a missing key can be
// checked with EXPECT_EQ like any other value.
std::string keyOf(const std::string& domain) {
    const std::string path = kKeys + "/" + domain + "/default";
    return fs::exists(path) ? boxwarden::test::readFile(path) : "(none)";
}

// The records a domain alias A of example.com has in virtual, without its
// @A record: declaration, standard addresses and the address map of john
// (with his mail alias jj) and mary.
Records aliasRecords(const std::string& alias) {
    // Each alias gets its declaration (value "1"), the standard addresses and a map for every mail
    // name. This includes john's mail alias jj and mary, even though mary has no mailbox; all of
    // them point to the example.com address.
    return merged(standardAddresses(alias), {{alias, "1"},
                                             {"jj@" + alias, "john@example.com"},
                                             {"john@" + alias, "john@example.com"},
                                             {"mary@" + alias, "mary@example.com"}});
}

// example.com with john (mailbox, alias jj, a spam handler) and mary (no
// mailbox), and a DomainKeys key.
class DomainAliasCommands : public CommandsTest {
protected:
    // The panel rows go in first and the commands run after them, the same order the panel uses.
    // Later tests expect each alias to copy this state: the crypted password "$1$c", jj, the spam
    // handler and "KEY\n".
    void SetUp() override {
        CommandsTest::SetUp();
        // Removes keys left by an earlier test, so keyOf only sees keys written in this one.
        for (const auto& entry : fs::directory_iterator(kKeys)) fs::remove_all(entry.path());
        panel("INSERT INTO domains (id, name) VALUES (1, 'example.com');"
              "INSERT INTO mail (id, mail_name, dom_id) VALUES (1, 'john', 1), (2, 'mary', 1);"
              "INSERT INTO mail_aliases (mn_id, alias) VALUES (1, 'jj')");
        ok({"--add-domain", "--domain-name=example.com"});
        for (const char* name : {"john", "mary"})
            ok({"--add-mailname", "--domain-name=example.com", std::string("--mailname=") + name});
        ok({"--add-mailbox", "--domain-name=example.com", "--mailname=john"}, {{"KVO_CRYPTED_PASSWORD", "$1$c"}});
        ok({"--add-alias", "--domain-name=example.com", "--mailname=john", "--alias=jj"});
        addHandler("spam", "john@example.com");
        boxwarden::test::writeFile("/tmp/key.pem", "KEY\n");
        ok({"--set-domain-key", "--domain-name=example.com", "--file-name=/tmp/key.pem"});
    }

    // Adds the panel's row, then runs the command.
    static RunResult addAlias(const std::string& alias, const std::vector<std::string>& action) {
        // The alias row is always added under dom_id 1, which is example.com, before the command
        // runs.
        panel("INSERT INTO domainaliases (name, dom_id) VALUES ('" + alias + "', 1)");
        std::vector<std::string> args = {"--add-domain-alias", "--domain-name=example.com",
                                         "--domain-alias-name=" + alias};
        args.insert(args.end(), action.begin(), action.end());
        // Returns the result instead of asserting, so each caller decides how to check the status.
        return run(args);
    }
};

TEST_F(DomainAliasCommands, AddWithEachActionForUnknownAddresses) {
    // The expected table starts from the domain alone and grows with each case, because aliases
    // are never removed between iterations. After the second case, bounce.test and silent.test
    // must both still be present.
    const Records domainRecords = table(kVirtual);
    struct Case {
        std::string alias;
        std::vector<std::string> action;
        std::string at;       // the @alias record, "" for none
        std::string bounce;   // the aliases value, "" for none
    };
    // A bounce points @alias at _tavro_bounce_<alias>@localhost.localdomain and writes an aliases
    // entry; without a phrase that entry ends right after the program. A catch-all points @alias
    // at the given address and writes no aliases entry. A reject writes neither.
    const Case cases[] = {
        {"bounce.test", {"--set-bounce", "--phrase=Gone"}, "_tavro_bounce_bounce.test@localhost.localdomain",
         kBounce + " Gone\""},
        {"silent.test", {"--set-bounce"}, "_tavro_bounce_silent.test@localhost.localdomain", kBounce + "\""},
        {"catch.test", {"--set-catchall", "--email=boss@example.com"}, "boss@example.com", ""},
        {"reject.test", {"--set-reject"}, "", ""},
    };
    Records expected = domainRecords;
    std::string users;
    for (const Case& c : cases) {
        const RunResult r = addAlias(c.alias, c.action);
        EXPECT_EQ(0, r.status) << c.alias << r.err;
        EXPECT_EQ("", r.err) << c.alias;
        expected = merged(expected, aliasRecords(c.alias));
        // The whole table is compared, so a stray record or a lost earlier alias also fails the
        // check.
        if (!c.at.empty()) expected["@" + c.alias] = c.at;
        EXPECT_EQ(expected, table(kVirtual)) << c.alias;
        const Records aliases = table(kAliases);
        if (c.bounce.empty())
            EXPECT_EQ(0u, aliases.count("_tavro_bounce_" + c.alias)) << c.alias;
        else
            EXPECT_EQ(c.bounce, aliases.at("_tavro_bounce_" + c.alias)) << c.alias;
        // Credential rows have the form "<address> - <crypted> 0". Both john and his alias jj get
        // john's crypted password in every alias domain.
        EXPECT_NE(std::string::npos, authRows().find("john@" + c.alias + " - $1$c 0\n")) << c.alias;
        EXPECT_NE(std::string::npos, authRows().find("jj@" + c.alias + " - $1$c 0\n")) << c.alias;
        // mary has no mailbox, so she must get no credential row in any alias domain.
        EXPECT_EQ(std::string::npos, authRows().find("mary@" + c.alias)) << "mary has no mailbox";
        const auto h = handlers();
        // The handler is copied to the alias address and stays enabled.
        EXPECT_NE(h.end(), std::find(h.begin(), h.end(), "spam recipient john@" + c.alias + " before-queue enabled"))
            << c.alias;
        EXPECT_EQ("KEY\n", keyOf(c.alias));
    }
}

TEST_F(DomainAliasCommands, WithoutAnActionOrCatchallAddressNothingChanges) {
    // The key tree is part of the state, so a refused command must also leave every key untouched.
    const std::string before = snapshot() + tree(kKeys);
    struct Case {
        std::vector<std::string> action;
        std::string err;
    };
    // A missing action, --set-catchall without --email, and --email given as a separate empty
    // argument all fail the same way as a missing option.
    const Case cases[] = {
        {{}, "Action for notexisting mail names is not specified (--set-bounce/--set-catchall/--set-reject)\n"},
        {{"--set-catchall"}, "mandatory option \"--email\" is not specified"},
        {{"--set-catchall", "--email", ""}, "mandatory option \"--email\" is not specified"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--add-domain-alias", "--domain-name=example.com",
                                         "--domain-alias-name=new.test"};
        args.insert(args.end(), c.action.begin(), c.action.end());
        const RunResult r = run(args);
        EXPECT_EQ(1, r.status);
        // find is used instead of equality because the error output may hold more text than this
        // message.
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
        // The state is checked after every case, so even a partial change fails the test.
        EXPECT_EQ(before, snapshot() + tree(kKeys));
    }
}

TEST_F(DomainAliasCommands, RenameMovesEverythingAndRemoveTakesItAway) {
    const Records domainRecords = table(kVirtual);
    const std::string domainUsers = authRows();
    // ASSERT ends the test here, because the rename below needs old.test to exist.
    ASSERT_EQ(0, addAlias("old.test", {"--set-catchall", "--email=boss@example.com"}).status);

    // As with adding, the panel renames its row before the command runs.
    panel("UPDATE domainaliases SET name = 'new.test' WHERE name = 'old.test'");
    // The rename also changes the action from catch-all to a bounce with the phrase Moved.
    const RunResult r = run({"--rename-domain-alias", "--domain-name=example.com", "--old-domain-alias-name=old.test",
                             "--new-domain-alias-name=new.test", "--set-bounce", "--phrase=Moved"});
    EXPECT_EQ(0, r.status) << r.err;
    // Only new.test records are expected, and the catch-all @ record is replaced by the bounce
    // address.
    Records expected = merged(domainRecords, aliasRecords("new.test"));
    expected["@new.test"] = "_tavro_bounce_new.test@localhost.localdomain";
    EXPECT_EQ(expected, table(kVirtual));
    EXPECT_EQ(kBounce + " Moved\"", table(kAliases).at("_tavro_bounce_new.test"));
    EXPECT_EQ(std::string::npos, authRows().find("old.test"));
    EXPECT_NE(std::string::npos, authRows().find("john@new.test - $1$c 0\n"));
    auto h = handlers();
    EXPECT_NE(h.end(), std::find(h.begin(), h.end(), "spam recipient john@new.test before-queue enabled"));
    EXPECT_EQ(h.end(), std::find(h.begin(), h.end(), "spam recipient john@old.test before-queue enabled"));
    // The key moves with the name: the old name has no key left and the new one holds "KEY\n".
    EXPECT_EQ("(none)", keyOf("old.test"));
    EXPECT_EQ("KEY\n", keyOf("new.test"));

    panel("DELETE FROM domainaliases");
    ok({"--del-domain-alias", "--domain-name=example.com", "--domain-alias-name=new.test"});
    // After removal, the virtual table and the credentials are exactly as they were before
    // old.test was added.
    EXPECT_EQ(domainRecords, table(kVirtual));
    EXPECT_EQ(domainUsers, authRows());
    h = handlers();
    EXPECT_EQ(std::vector<std::string>{"spam recipient john@example.com before-queue enabled"}, h);
    EXPECT_EQ("(none)", keyOf("new.test"));
    EXPECT_EQ("KEY\n", keyOf("example.com"));
}

TEST_F(DomainAliasCommands, BounceCatchallAndRejectSwitchOnTheDomainAndItsAliases) {
    // Both aliases use reject, so base holds no @ record for any of the three names.
    for (const char* alias : {"a1.test", "a2.test"}) ASSERT_EQ(0, addAlias(alias, {"--set-reject"}).status);
    const Records base = table(kVirtual);
    auto at = [](const std::string& value) {
        Records r;
        for (const char* name : {"example.com", "a1.test", "a2.test"})
            r["@" + std::string(name)] = value.empty() ? "_tavro_bounce_" + std::string(name) + "@localhost.localdomain"
                                                       : value;
        return r;
    };

    ok({"--set-catchall", "--domain-name=example.com", "--email=boss@example.com"});
    // Setting a catch-all on the domain also writes the @ records of both aliases.
    EXPECT_EQ(merged(at("boss@example.com"), base), table(kVirtual));

    ok({"--set-bounce", "--domain-name=example.com", "--phrase=No such user"});
    EXPECT_EQ(merged(at(""), base), table(kVirtual));
    // The phrase is escaped: each space in "No such user" is stored as three backslashes followed
    // by the space. This is checked for an alias's own bounce entry.
    EXPECT_EQ(kBounce + " No\\\\\\ such\\\\\\ user\"", table(kAliases).at("_tavro_bounce_a2.test"));

    ok({"--set-reject", "--domain-name=example.com"});
    // Reject removes every @ record from the domain and its aliases, leaving base.
    EXPECT_EQ(base, table(kVirtual));

    ok({"--set-catchall", "--domain-name=example.com", "--email=boss@example.com"});
    ok({"--unset-reject", "--domain-name=example.com"});
    // With a catch-all set again, --unset-reject still leaves the table at base, with no @
    // records.
    EXPECT_EQ(base, table(kVirtual));
}

TEST_F(DomainAliasCommands, DomainKeyInstalledForSeveralDomainsAndRemoved) {
    boxwarden::test::writeFile("/tmp/other.pem", "OTHER\n");
    // The name B.test is stored in lower case, which is why keyOf("b.test") finds it. The trailing
    // comma is accepted.
    ok({"--set-domain-key", "--domain-name=a.test,B.test,", "--file-name=/tmp/other.pem"});
    EXPECT_EQ("OTHER\n", keyOf("a.test"));
    EXPECT_EQ("OTHER\n", keyOf("b.test"));
    // A successful install removes the uploaded key file.
    EXPECT_FALSE(fs::exists("/tmp/other.pem")) << "the upload is spent";

    // A refused list keeps the upload and changes no key.
    boxwarden::test::writeFile("/tmp/third.pem", "THIRD\n");
    // Lists holding "..", a slash, or a lone "," with no name are refused. The upload stays in
    // place each time.
    for (const std::string list : {"a.test,..", "../x", ",", "a.test,b/c"}) {
        const RunResult r = run({"--set-domain-key", "--domain-name=" + list, "--file-name=/tmp/third.pem"});
        EXPECT_EQ(1, r.status) << list;
        EXPECT_TRUE(fs::exists("/tmp/third.pem")) << list;
    }
    // a.test keeps its key, so even the valid first entry of "a.test,.." was not applied.
    EXPECT_EQ("OTHER\n", keyOf("a.test"));

    // Removal also accepts mixed case and leaves the keys of names not listed, such as
    // example.com.
    ok({"--remove-domain-key", "--domain-name=A.test,b.test"});
    EXPECT_EQ("(none)", keyOf("a.test"));
    EXPECT_EQ("(none)", keyOf("b.test"));
    EXPECT_EQ("KEY\n", keyOf("example.com"));
}

TEST_F(DomainAliasCommands, HostileValuesChangeNothing) {
    // The file is written before the state is taken, so the --set-domain-key case has a real
    // upload that it must not use.
    boxwarden::test::writeFile("/tmp/up.pem", "UP\n");
    const std::string before = snapshot() + tree(kKeys);
    // A label of 300 characters, longer than the 63 octets DNS allows for one label.
    const std::string longLabel(300, 'a');
    const std::vector<std::vector<std::string>> cases = {
        {"--add-domain-alias", "--domain-name=example.com", "--domain-alias-name=..", "--set-reject"},
        {"--add-domain-alias", "--domain-name=example.com", "--domain-alias-name=../x", "--set-reject"},
        {"--add-domain-alias", "--domain-name=example.com", "--domain-alias-name=a/b", "--set-reject"},
        {"--add-domain-alias", "--domain-name=example.com", "--domain-alias-name=a.test\nb 1", "--set-reject"},
        {"--add-domain-alias", "--domain-name=example.com", "--domain-alias-name=a b", "--set-reject"},
        {"--add-domain-alias", "--domain-name=example.com", "--domain-alias-name=" + longLabel + ".test",
         "--set-reject"},
        {"--add-domain-alias", "--domain-name=example.com", "--domain-alias-name=a'b.test", "--set-reject"},
        {"--add-domain-alias", "--domain-name=../example.com", "--domain-alias-name=ok.test", "--set-reject"},
        {"--add-domain-alias", "--domain-name=example.com", "--domain-alias-name=ok.test", "--set-catchall",
         "--email=a@b\n@ok.test x@y"},
        {"--add-domain-alias", "--domain-name=example.com", "--domain-alias-name=ok.test", "--set-catchall",
         "--email=a@b, c@d"},
        {"--del-domain-alias", "--domain-name=example.com", "--domain-alias-name=.."},
        {"--rename-domain-alias", "--domain-name=example.com", "--old-domain-alias-name=ok.test",
         "--new-domain-alias-name=../x", "--set-reject"},
        {"--set-catchall", "--domain-name=example.com", "--email=x@y\nroot@example.com z"},
        {"--set-catchall", "--domain-name=..", "--email=x@y"},
        {"--set-bounce", "--domain-name=a/b"},
        {"--set-reject", "--domain-name=.."},
        {"--unset-reject", "--domain-name=../x"},
        {"--set-domain-key", "--domain-name=..", "--file-name=/tmp/up.pem"},
        {"--remove-domain-key", "--domain-name=.."},
        {"--remove-domain-key", "--domain-name=example.com/.."},
        {"--remove-domain-key", "--domain-name=,"},
        {"--set-domain-key", "--domain-name=example.com", "--file-name=/etc/domainkeys"},
    };
    for (const auto& args : cases) {
        const RunResult r = run(args);
        EXPECT_NE(0, r.status) << args[0] << " " << args[2];
        EXPECT_FALSE(r.err.empty()) << args[0] << " " << args[2];
        // Each refusal must exit non-zero, print an error, and leave the state exactly as before.
        EXPECT_EQ(before, snapshot() + tree(kKeys)) << args[0] << " " << args[2];
    }
}

}  // namespace
}  // namespace cmdtest
