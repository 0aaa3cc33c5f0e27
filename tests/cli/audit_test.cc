// The audit line's text: which runs get one, how values are shown, and what
// is withheld. Sending it is proven through a syslog socket in
// tests/commands/audit_test.cc.
#include "cli/audit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using tavro::mail::postfix::boxwarden_commands::auditLine;

std::string line(std::vector<std::string> args, int status = 0,
                 std::chrono::milliseconds elapsed = std::chrono::milliseconds(1234)) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return auditLine(static_cast<int>(args.size()), argv.data(), status, elapsed);
}

TEST(AuditLine, FieldsValuesAndWithheldParts) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string expected;
    };
    const std::vector<Case> cases{
        {{"--add-domain", "--domain-name=example.com", "--disk-quota", "-1"}, 0,
         "--add-domain domain-name=example.com disk-quota=-1 status=0 time=1.234s"},
        // A legacy letter is logged as its word; a switch has no value.
        {{"-o"}, 0, "--stop-smtpd status=0 time=1.234s"},
        {{"--add-mailbox", "-D", "--domain-name", "a.test", "--mailname=x"}, 255,
         "--add-mailbox D domain-name=a.test mailname=x status=255 time=1.234s"},
        // Blanks quote a value; quotes, backslashes and control bytes are escaped.
        {{"--set-bounce", "--domain-name=a.test", "--phrase=no such \"user\"\\\n\tx"}, 1,
         "--set-bounce domain-name=a.test phrase=\"no such \\\"user\\\"\\\\\\x0A\\x09x\" status=1 time=1.234s"},
        {{"--set-bounce", "--domain-name=a.test", "--phrase="}, 0,
         "--set-bounce domain-name=a.test phrase=\"\" status=0 time=1.234s"},
        // Withheld by name, and words that are no option only counted.
        {{"--update-handler", "--context", "token=abc", "--handler-name=h"}, 0,
         "--update-handler context=(withheld) handler-name=h status=0 time=1.234s"},
        {{"--set-password", "--domain-name=a.test", "--mailname=x", "--password=hunter2", "--api-key", "k",
          "hunter2", "again"},
         1,
         "--set-password domain-name=a.test mailname=x password api-key withheld-arguments=3 status=1 "
         "time=1.234s"},
        // Help asked for: nothing unless the run failed.
        {{"--add-domain", "--help"}, 0, ""},
        {{"-o", "-h"}, 0, ""},
        {{"--add-domain", "--domain-name", "--help"}, 1, "--add-domain domain-name help status=1 time=1.234s"},
        // Reads, program help and unknown words: no line.
        {{"--get-mailbox-size", "--domain-name=a.test", "--mailname=x"}, 0, ""},
        {{"--status-service"}, 1, ""},
        {{"-s"}, 0, ""},
        {{"--features"}, 0, ""},
        {{"--help-commands"}, 0, ""},
        {{"--no-such-word"}, 1, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, line(c.args, c.status)) << c.args[0];
}

// A secret typed as an option the command does not declare, in whatever
// spelling, never reaches the line: only the name does, and the word after
// it is withheld too. A declared option's value still shows.
TEST(AuditLine, NoSpellingOfAnUndeclaredOptionLogsItsValue) {
    const std::string secret = "S3cr-et";
    struct Case {
        std::vector<std::string> option;  // typed between --domain-name and --mailname
        std::string logged;               // between "domain-name=a.test " and " status"
    };
    const std::vector<Case> cases{
        {{"--Password=" + secret}, "Password mailname=x"},
        {{"--PASSWD=" + secret}, "PASSWD mailname=x"},
        {{"--passwd", "-" + secret}, "passwd mailname=x withheld-arguments=1"},
        {{"--pw=" + secret}, "pw mailname=x"},
        {{"--credentials=" + secret}, "credentials mailname=x"},
        {{"-P", secret}, "P mailname=x withheld-arguments=1"},
        {{"-P" + secret}, "P mailname=x"},
        {{"--Mailname", secret}, "Mailname mailname=x withheld-arguments=1"},
        // Nothing after "--" is an option.
        {{"--", "--password=" + secret}, "withheld-arguments=2"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--set-password", "--domain-name=a.test"};
        args.insert(args.end(), c.option.begin(), c.option.end());
        args.push_back("--mailname=x");
        const std::string text = line(args, 1);
        EXPECT_EQ(std::string::npos, text.find(secret.substr(1))) << text;
        EXPECT_EQ("--set-password domain-name=a.test " + c.logged + " status=1 time=1.234s", text);
    }
}

TEST(AuditLine, LongValuesAreCut) {
    const std::string value(300, 'a');
    EXPECT_EQ("--add-domain domain-name=" + std::string(256, 'a') + "... status=1 time=0.000s",
              line({"--add-domain", "--domain-name=" + value}, 1, std::chrono::milliseconds(0)));
}

}  // namespace
