// The forwarding commands through the built binary: mail aliases with their
// credentials and handlers, redirects in ".qmail", the autoresponder handler.
#include <gtest/gtest.h>

#include "commands/commands_fixture.h"

namespace cmdtest {
namespace {

// example.com with the alias alias1.com; john (with a mailbox whose
// password is a crypted one) and mary (no mailbox).
class ForwardingCommands : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        panel("INSERT INTO domains (id, name) VALUES (1, 'example.com');"
              "INSERT INTO domainaliases (name, dom_id) VALUES ('alias1.com', 1);");
        ok({"--add-domain", "--domain-name=example.com"});
        panel("INSERT INTO mail (id, mail_name, dom_id) VALUES (1, 'john', 1), (2, 'mary', 1)");
        for (const char* name : {"john", "mary"})
            ok({"--add-mailname", "--domain-name=example.com", std::string("--mailname=") + name});
        ok({"--add-mailbox", "--domain-name=example.com", "--mailname=john"}, {{"KVO_CRYPTED_PASSWORD", "$1$c"}});
    }

    static std::string qmail(const std::string& mailname) {
        return boxwarden::test::readFile(kMailnames + "/example.com/" + mailname + "/.qmail");
    }
    static std::vector<std::string> args(const char* command, const std::string& mailname,
                                         const std::string& extra = "") {
        std::vector<std::string> a = {command, "--domain-name=example.com", "--mailname=" + mailname};
        if (!extra.empty()) a.push_back(extra);
        return a;
    }
};

TEST_F(ForwardingCommands, AliasAddAndRemove) {
    addHandler("spam", "john@example.com");
    // The clone copies the mailbox's status along with its password column.
    sqlite("UPDATE users SET status = 1 WHERE name = 'john'");
    panel("INSERT INTO mail_aliases (mn_id, alias) VALUES (1, 'jj')");
    const Records before = table(kVirtual);

    ok(args("--add-alias", "john", "--alias=jj"));
    EXPECT_EQ(merged(before, {{"jj@example.com", "john@example.com"}, {"jj@alias1.com", "john@example.com"}}),
              table(kVirtual));
    EXPECT_EQ("jj@alias1.com - $1$c 1\njj@example.com - $1$c 1\njohn@alias1.com - $1$c 1\n"
              "john@example.com - $1$c 1\n",
              authRows());
    EXPECT_EQ((std::vector<std::string>{"spam recipient jj@example.com before-queue enabled",
                                        "spam recipient john@example.com before-queue enabled"}),
              handlers());

    ok(args("--remove-alias", "john", "--alias=jj"));
    EXPECT_EQ(before, table(kVirtual));
    EXPECT_EQ("john@alias1.com - $1$c 1\njohn@example.com - $1$c 1\n", authRows());
    EXPECT_EQ(std::vector<std::string>{"spam recipient john@example.com before-queue enabled"}, handlers());
}

// A mail name without a mailbox has no credentials to clone: the records
// are written and nothing else.
TEST_F(ForwardingCommands, AliasOfANameWithoutMailbox) {
    panel("INSERT INTO mail_aliases (mn_id, alias) VALUES (2, 'mm')");
    const std::string rows = authRows();
    ok(args("--add-alias", "mary", "--alias=mm"));
    EXPECT_EQ("mary@example.com", table(kVirtual)["mm@alias1.com"]);
    EXPECT_EQ(rows, authRows());
}

TEST_F(ForwardingCommands, RedirectAddAndRemove) {
    const std::string start = qmail("john");
    ok(args("--add-redirect", "john", "--redirect-email=x@other.org"));
    ok(args("--add-redirect", "john", "--redirect-email=y@münchen.test"));
    EXPECT_EQ(start + "&x@other.org\n&y@xn--mnchen-3ya.test\n", qmail("john"));
    ok(args("--remove-redirect", "john", "--redirect-email=x@other.org"));
    EXPECT_EQ(start + "&y@xn--mnchen-3ya.test\n", qmail("john"));
    ok(args("--remove-redirect", "john", "--redirect-email=y@münchen.test"));
    EXPECT_EQ(start, qmail("john"));
}

TEST_F(ForwardingCommands, Autoresponder) {
    const std::string johnsHandler = "autoresponder recipient john@example.com before-local enabled";
    struct Step {
        std::vector<std::string> args;
        std::vector<std::string> handlers;
    };
    const Step steps[] = {
        {args("--set-autoresponder", "john"), {johnsHandler}},
        // A second run finds the handler and adds none.
        {args("--set-autoresponder", "john"), {johnsHandler}},
        // Two names in one option, separated by a comma and a blank.
        {args("--set-autoresponder", "john, mary"),
         {johnsHandler, "autoresponder recipient mary@example.com before-local enabled"}},
        {args("--reset-autoresponder", "mary"), {johnsHandler}},
        // Nothing to remove is no failure.
        {args("--reset-autoresponder", "mary"), {johnsHandler}},
        {args("--reset-autoresponder", "john"), {}},
    };
    for (const Step& s : steps) {
        ok(s.args);
        EXPECT_EQ(s.handlers, handlers()) << s.args[0] << " " << s.args[2];
    }
    // The handler points to the hook program with its context and priority.
    ok(args("--set-autoresponder", "john"));
    const std::string listing = tree(kHandlers + "/info");
    EXPECT_NE(std::string::npos, listing.find("/executable 0777 root:root -> " + kAutoresponderHook)) << listing;
    EXPECT_NE(std::string::npos, listing.find("/context 0644 root:root [responder\n]")) << listing;
    EXPECT_NE(std::string::npos, listing.find("/info/90-autoresponder-")) << listing;
}

// A handler that cannot be added is reported and gives -1 (255).
TEST_F(ForwardingCommands, AutoresponderFailureIsMinusOne) {
    fs::remove(kAutoresponderHook);
    const RunResult r = run(args("--set-autoresponder", "john"));
    EXPECT_EQ(255, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Unable to make action for some autoresponder handlers\n")) << r.err;
    EXPECT_EQ(std::vector<std::string>{}, handlers());
}

TEST_F(ForwardingCommands, MissingMandatoryOptionInTableOrder) {
    struct Case {
        std::vector<std::string> args;
        const char* missing;
    };
    const Case cases[] = {
        {{"--add-alias", "--domain-name=example.com", "--mailname=john"}, "alias"},
        {{"--remove-alias", "--alias=jj"}, "mailname"},
        {{"--add-redirect", "--mailname=john", "--redirect-email=x@y.z"}, "domain-name"},
        {{"--remove-redirect", "--domain-name=example.com", "--mailname=john"}, "redirect-email"},
        {{"--set-autoresponder", "--domain-name=example.com"}, "mailname"},
        {{"--reset-autoresponder", "--mailname=john"}, "domain-name"},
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
