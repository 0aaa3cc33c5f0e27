// Every command that takes a name refuses a hostile one before it changes
// anything: a snapshot of the mail homes, the handler tree, the table dumps,
// the credentials and the panel rows is the same after the whole table as
// before it, and each refusal is one line with a non-zero status.
#include <gtest/gtest.h>

#include "commands/commands_fixture.h"

namespace cmdtest {
namespace {

const std::string kLongLabel(300, 'a');
const std::string kLongDomain = std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') +
                                "." + std::string(60, 'd') + "." + std::string(10, 'e') + ".com";  // 258 characters

const std::vector<std::string> kHostileDomains = {
    "../x",
    "a/b",
    "example.com\nevil.com evil.com/",  // a newline followed by a table record
    "example.com\n|/bin/sh -c evil",     // or by a program line
    "exa mple.com",
    "example.com\t",
    "ex\"ample.com",
    "ex'ample.com",
    "example.com;rm -rf /",
    kLongLabel + ".com",
    kLongDomain,
    "\xc3\x28.com",  // not UTF-8: no IDNA form
    "",
    ".example.com",
    "example..com",
};

const std::vector<std::string> kHostileNames = {
    "../x",
    "a/b",
    "..",
    "x..y",
    "x\nevil@example.com evil@evil.org",
    "x\n|/bin/sh -c evil",
    "a b",
    "a\tb",
    "x\"y",
    "x,evil@evil.org",
    "evil@evil.org",
    "#x",
    "",
};

const std::vector<std::string> kHostileAddresses = {
    "x@other.org\n|/bin/sh -c evil",
    "x@other.org\n&evil@evil.org",
    "a b@other.org",
    "x@other.org,evil@evil.org",
    "x@a/b",
    "x@\xc3\x28.org",
    "",
};

// A command with the option that takes the hostile value and the others
// filled with good ones.
struct Command {
    std::vector<std::string> args;  // good values
    std::string option;             // the one under test, "--name="
    bool list = false;              // the option holds a list split at commas and blanks
};

// What a list option reads as good names: "a b" is the names a and b, and
// an empty list is nothing to do.
bool goodAsList(const std::string& value) { return value == "a b" || value == "exa mple.com" || value.empty(); }

std::vector<Command> domainCommands() {
    std::vector<Command> out;
    const auto add = [&](std::vector<std::string> args) {
        const bool list = args[0] == "--set-autoresponder" || args[0] == "--reset-autoresponder";
        out.push_back({args, "--domain-name=", list});
    };
    add({"--add-domain"});
    add({"--add-domain", "--disk-quota=100"});
    add({"--remove-domain"});
    add({"--turn-on-domain"});
    add({"--turn-off-domain"});
    add({"--set-domain-disk-quota", "--disk-quota=100"});
    for (const char* c : {"--add-mailname", "--remove-mailname", "--add-mailbox", "--remove-mailbox",
                          "--get-mailbox-size", "--set-password", "--set-mailbox-disk-quota", "--set-autoresponder",
                          "--reset-autoresponder"}) {
        std::vector<std::string> args = {c, "--mailname=john"};
        if (std::string(c) == "--set-mailbox-disk-quota") args.push_back("--disk-quota=100");
        add(args);
    }
    add({"--rename-mailname", "--old-mailname=john", "--new-mailname=johnny"});
    add({"--add-alias", "--mailname=john", "--alias=jo"});
    add({"--remove-alias", "--mailname=john", "--alias=jj"});
    add({"--add-redirect", "--mailname=john", "--redirect-email=x@other.org"});
    add({"--remove-redirect", "--mailname=john", "--redirect-email=x@other.org"});
    return out;
}

std::vector<Command> nameCommands() {
    std::vector<Command> out;
    const std::string d = "--domain-name=example.com";
    for (const char* c : {"--add-mailname", "--remove-mailname", "--add-mailbox", "--remove-mailbox",
                          "--get-mailbox-size", "--set-password"})
        out.push_back({{c, d}, "--mailname="});
    for (const char* c : {"--set-autoresponder", "--reset-autoresponder"}) out.push_back({{c, d}, "--mailname=", true});
    out.push_back({{"--set-mailbox-disk-quota", d, "--disk-quota=100"}, "--mailname="});
    out.push_back({{"--rename-mailname", d, "--new-mailname=johnny"}, "--old-mailname="});
    out.push_back({{"--rename-mailname", d, "--old-mailname=john"}, "--new-mailname="});
    for (const char* c : {"--add-alias", "--remove-alias"}) {
        out.push_back({{c, d, "--alias=jj"}, "--mailname="});
        out.push_back({{c, d, "--mailname=john"}, "--alias="});
    }
    for (const char* c : {"--add-redirect", "--remove-redirect"})
        out.push_back({{c, d, "--redirect-email=x@other.org"}, "--mailname="});
    // Two names in the autoresponder's list: the good one is not acted on
    // when the other is refused.
    out.push_back({{"--set-autoresponder", d}, "--mailname=mary, ", true});
    return out;
}

std::vector<Command> addressCommands() {
    const std::string d = "--domain-name=example.com";
    return {{{"--add-redirect", d, "--mailname=john"}, "--redirect-email="},
            {{"--remove-redirect", d, "--mailname=john"}, "--redirect-email="}};
}

std::string printable(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\\n") : c == '\t' ? std::string("\\t") : std::string(1, c);
    return out;
}

class HostileValues : public CommandsTest {};

TEST_F(HostileValues, RefusedBeforeAnythingChanges) {
    panel("INSERT INTO domains (id, name) VALUES (1, 'example.com');"
          "INSERT INTO domainaliases (name, dom_id) VALUES ('alias1.com', 1);");
    ok({"--add-domain", "--domain-name=example.com"});
    panel("INSERT INTO mail (id, mail_name, dom_id) VALUES (1, 'john', 1), (2, 'mary', 1);"
          "INSERT INTO mail_aliases (mn_id, alias) VALUES (1, 'jj')");
    for (const char* name : {"john", "mary"})
        ok({"--add-mailname", "--domain-name=example.com", std::string("--mailname=") + name});
    ok({"--add-mailbox", "--domain-name=example.com", "--mailname=john"}, {{"KVO_PASSWORD", "pw"}});
    ok({"--add-alias", "--domain-name=example.com", "--mailname=john", "--alias=jj"});
    ok({"--add-redirect", "--domain-name=example.com", "--mailname=john", "--redirect-email=x@other.org"});
    addHandler("spam", "john@example.com");
    const std::string before = snapshot();

    const auto refuse = [&](const std::vector<Command>& commands, const std::vector<std::string>& values) {
        for (const Command& c : commands) {
            for (const std::string& value : values) {
                if (c.list && goodAsList(value)) continue;
                std::vector<std::string> args = c.args;
                args.push_back(c.option + value);
                const RunResult r = run(args, {{"KVO_PASSWORD", "pw2"}});
                const std::string what = c.args[0] + " " + c.option + printable(value);
                EXPECT_NE(0, r.status) << what;
                // One error line, printed on both streams (an option error
                // adds the help on standard output).
                EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << what << "\n" << r.err;
                EXPECT_EQ(0u, r.out.find(r.err)) << what;
            }
        }
    };
    refuse(domainCommands(), kHostileDomains);
    refuse(nameCommands(), kHostileNames);
    refuse(addressCommands(), kHostileAddresses);
    EXPECT_EQ(before, snapshot());
}

// Names the checks must not refuse: quotes the panel allows in a local
// part, IDNA domains, hyphens and digits.
TEST_F(HostileValues, OrdinaryNamesPass) {
    panel("INSERT INTO domains (id, name) VALUES (1, 'xn--mnchen-3ya.test'), (2, 'my-shop2.example.com');"
          "INSERT INTO mail (id, mail_name, dom_id) VALUES (1, 'o''brien', 1), (2, 'first.last', 2)");
    for (const char* d : {"münchen.test", "my-shop2.example.com"}) ok({"--add-domain", std::string("--domain-name=") + d});
    ok({"--add-mailname", "--domain-name=münchen.test", "--mailname=o'brien"});
    ok({"--add-mailname", "--domain-name=my-shop2.example.com", "--mailname=first.last"});
    ok({"--add-mailbox", "--domain-name=münchen.test", "--mailname=o'brien"}, {{"KVO_PASSWORD", "pw"}});
    EXPECT_EQ("o'brien@xn--mnchen-3ya.test pw - 0\n", authRows());
    EXPECT_EQ("xn--mnchen-3ya.test/o'brien/Maildir/", table(kVmailbox)["o'brien@xn--mnchen-3ya.test"]);
}

}  // namespace
}  // namespace cmdtest
