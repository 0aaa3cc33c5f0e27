// The audit line as an administrator reads it in the mail log: one line per
// run of a command that changes something, at error level when the run
// failed, none for a run that only reads or asks for help; never a password,
// and not one byte changed on the streams the panel reads.
#include <gtest/gtest.h>

#include <regex>

#include "commands/commands_fixture.h"
#include "support/syslog_capture.h"

namespace cmdtest {
namespace {

const std::string kPlain = "Plain-S3cret";
const std::string kCrypted = "$1$saltsalt$Crypt3dHashValue";

// LOG_MAIL (2 << 3) with LOG_INFO (6) or LOG_ERR (3).
const std::string kInfo = "<22>";
const std::string kError = "<19>";

struct Case {
    std::vector<std::string> args;
    Env env;
    int status;
    std::string priority;  // "" when the run must send no line
    std::string text;      // the line after "boxwarden[pid]: ", less " time=...s"
};

class Audit : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        panel("INSERT INTO Limits (id, limit_name, value) VALUES (10, 'mbox_quota', '5000');"
              "INSERT INTO domains (id, name, limits_id) VALUES (1, 'example.com', 10);"
              "INSERT INTO mail (id, mail_name, dom_id) VALUES (1, 'john', 1)");
    }

    // Every case in order on a fresh world, with or without the socket.
    std::vector<RunResult> runAll(const std::vector<Case>& cases, boxwarden::test::SyslogCapture& capture,
                                  bool withSyslog) {
        SetUp();
        std::vector<RunResult> results;
        for (const Case& c : cases) {
            Env env = {{"KVO_PASSWORD", boxwarden::test::kUnset},
                       {"KVO_CRYPTED_PASSWORD", boxwarden::test::kUnset}};
            for (const auto& [k, v] : c.env) env[k] = v;
            results.push_back(capture.run(c.args, env, withSyslog));
            const std::vector<std::string> lines = capture.take();
            if (!withSyslog) {
                EXPECT_TRUE(lines.empty()) << c.args[0];
                continue;
            }
            EXPECT_EQ(c.status, results.back().status) << c.args[0] << "\n" << results.back().err;
            if (c.priority.empty()) {
                EXPECT_TRUE(lines.empty()) << c.args[0] << ": " << (lines.empty() ? "" : lines[0]);
                continue;
            }
            EXPECT_EQ(1u, lines.size()) << c.args[0];
            if (lines.size() != 1) continue;
            const std::string& line = lines[0];
            for (const std::string& secret : {kPlain, kCrypted, std::string("Crypt3d"), std::string("S3cret")})
                EXPECT_EQ(std::string::npos, line.find(secret)) << line;
            std::smatch m;
            if (!std::regex_match(line, m, std::regex(R"((<\d+>)[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d )"
                                                      R"(boxwarden\[\d+\]: (.*) time=\d+\.\d{3}s)"))) {
                ADD_FAILURE() << "not an audit line: " << line;
                continue;
            }
            EXPECT_EQ(c.priority, m[1].str()) << line;
            EXPECT_EQ(c.text, m[2].str());
        }
        return results;
    }
};

TEST_F(Audit, OneLinePerChangeWithoutSecretsAndStreamsUnchanged) {
    const std::string dn = "--domain-name=example.com";
    const std::vector<Case> cases{
        // Changes, with their names; the password variables never show.
        {{"--add-domain", dn}, {}, 0, kInfo, "--add-domain domain-name=example.com status=0"},
        {{"--add-mailname", dn, "--mailname", "john"}, {}, 0, kInfo,
         "--add-mailname domain-name=example.com mailname=john status=0"},
        {{"--add-mailbox", dn, "--mailname=john"}, {{"KVO_PASSWORD", kPlain}}, 0, kInfo,
         "--add-mailbox domain-name=example.com mailname=john status=0"},
        {{"--set-password", dn, "--mailname=john"}, {{"KVO_CRYPTED_PASSWORD", kCrypted}}, 0, kInfo,
         "--set-password domain-name=example.com mailname=john status=0"},
        {{"--set-mailbox-disk-quota", dn, "--mailname=john", "--disk-quota", "-1"}, {}, 0, kInfo,
         "--set-mailbox-disk-quota domain-name=example.com mailname=john disk-quota=-1 status=0"},
        // Refused: at error level, the refused value escaped onto one line.
        // A misplaced word (the parser lets it pass) is only counted: it
        // might be a password.
        {{"--set-password", dn, "--mailname=jo\nhn \"x\""}, {{"KVO_PASSWORD", kPlain}}, 1, kError,
         "--set-password domain-name=example.com mailname=\"jo\\x0Ahn \\\"x\\\"\" status=1"},
        {{"--set-password", dn, "--mailname=john", kPlain}, {}, 0, kInfo,
         "--set-password domain-name=example.com mailname=john withheld-arguments=1 status=0"},
        {{"--add-mailname", dn}, {}, 1, kError, "--add-mailname domain-name=example.com status=1"},
        // A secret typed as an option the command does not declare, in any
        // spelling: its name only (the unit table has every spelling).
        {{"--set-password", dn, "--mailname=john", "--Password=S3cret"}, {}, 1, kError,
         "--set-password domain-name=example.com mailname=john Password status=1"},
        {{"--set-password", dn, "--mailname=john", "-P", "S3cret"}, {}, 1, kError,
         "--set-password domain-name=example.com mailname=john P withheld-arguments=1 status=1"},
        // A handler's context may carry that handler's own credentials.
        {{"--add-handler", "--handler-name=h", "--handler-type=global", "--handler-type-name=x",
          "--executable=/bin/true", "--context=user:Plain-S3cret", "--hook=before-queue", "--priority=5"},
         {}, 0, kInfo,
         "--add-handler handler-name=h handler-type=global handler-type-name=x executable=/bin/true "
         "context=(withheld) hook=before-queue priority=5 status=0"},
        // Reads and help: no line.
        {{"--get-mailbox-size", dn, "--mailname=john"}, {}, 0, "", ""},
        {{"--get-max-letter-size"}, {}, 0, "", ""},
        {{"--features"}, {}, 0, "", ""},
        {{"--help-commands"}, {}, 0, "", ""},
        {{"--add-mailname", "--help"}, {}, 0, "", ""},
        {{"-o", "--help"}, {}, 0, "", ""},
    };
    boxwarden::test::SyslogCapture capture;
    const std::vector<RunResult> without = runAll(cases, capture, false);
    const std::vector<RunResult> with = runAll(cases, capture, true);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(without[i].status, with[i].status) << cases[i].args[0];
        EXPECT_EQ(without[i].out, with[i].out) << cases[i].args[0];
        EXPECT_EQ(without[i].err, with[i].err) << cases[i].args[0];
    }
}

}  // namespace
}  // namespace cmdtest
