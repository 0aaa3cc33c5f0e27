// A bounce message set with --set-bounce goes into a quoted aliases value
// that Postfix's local delivery agent unquotes and hands to the shell. Real
// Postfix delivers a message to the bounce address here, with a recording
// program in place of the bounce program: whatever the message holds, the
// program runs once with the message as its one argument, and nothing else
// is delivered or run.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/commands_fixture.h"

namespace cmdtest {
namespace {

const std::string kBounceProgram = "/usr/lib/tavro-9.0/bouncemessage";
const std::string kCalls = "/tmp/bounce-calls";
const std::string kMainCf = "/etc/postfix/main.cf";
const std::string kSavedMainCf = "/tmp/main.cf.saved";

RunResult postfix(const std::vector<std::string>& args) { return boxwarden::test::runProgram(args, {{"LANG", "C"}}); }

void postconf(const std::string& setting) {
    const RunResult r = postfix({"/usr/sbin/postconf", "-e", setting});
    ASSERT_EQ(0, r.status) << r.err;
}

bool queueEmpty() { return postfix({"/usr/sbin/postqueue", "-p"}).out.find("Mail queue is empty") != std::string::npos; }

class BounceDelivery : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        if (HasFatalFailure()) return;
        panel("INSERT INTO domains (id, name) VALUES (1, 'example.com')");
        ok({"--add-domain", "--domain-name=example.com"});
        // The bounce program records its arguments, one per line in brackets.
        boxwarden::test::writeFile(kBounceProgram,
                                   "#!/bin/sh\n{ echo \"$#\"; for a; do printf '[%s]\\n' \"$a\"; done; } >> " + kCalls +
                                       "\ncat >/dev/null\n");
        chmod(kBounceProgram.c_str(), 0755);
        fs::remove(kCalls);
        // The binary's tests share one sandbox: main.cf is put back afterwards.
        fs::copy_file(kMainCf, kSavedMainCf, fs::copy_options::overwrite_existing);
        // Local delivery for localhost.localdomain through boxwarden's aliases table.
        postconf("mydestination = localhost.localdomain");
        postconf("alias_maps = " + kAliases);
        postconf("virtual_alias_maps = " + kVirtual);
        postconf("virtual_alias_domains = example.com");
    }
    void TearDown() override {
        postfix({"/etc/init.d/postfix", "stop"});
        if (fs::exists(kSavedMainCf)) {
            fs::copy_file(kSavedMainCf, kMainCf, fs::copy_options::overwrite_existing);
            fs::remove(kSavedMainCf);
        }
        CommandsTest::TearDown();
    }
};

TEST_F(BounceDelivery, MessageStaysOneArgumentOfTheBounceProgram) {
    const std::string message =
        "He said \"no\", root@localhost.localdomain, |touch /tmp/pwned1; $(touch /tmp/pwned2) `touch /tmp/pwned3` "
        "back\\slash \\\" $HOME 'quoted' & > /tmp/pwned4 #comment\nsecond line, \"|touch /tmp/pwned5\"";
    ok({"--set-bounce", "--domain-name=example.com", "--phrase=" + message});

    ASSERT_EQ(0, postfix({"/etc/init.d/postfix", "start"}).status);
    // To an unknown address of the domain: the catch-all key sends it to the bounce alias.
    const RunResult sent = boxwarden::test::runProgram(
        {"/usr/sbin/sendmail", "-f", "sender@localhost.localdomain", "nobody-here@example.com"}, {},
        "Subject: test\n\nbody\n");
    ASSERT_EQ(0, sent.status) << sent.err;
    for (int i = 0; i < 300 && !(fs::exists(kCalls) && queueEmpty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(fs::exists(kCalls)) << boxwarden::test::readFile("/var/log/postfix.log");

    std::string oneLine = message;
    std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
    EXPECT_EQ("1\n[" + oneLine + "]\n", boxwarden::test::readFile(kCalls));
    for (int i = 1; i <= 5; ++i) EXPECT_FALSE(fs::exists("/tmp/pwned" + std::to_string(i))) << i;
    EXPECT_TRUE(queueEmpty());
    // Nothing reached any other target, such as root's mailbox.
    const std::string log = boxwarden::test::readFile("/var/log/postfix.log");
    std::size_t delivered = 0;
    for (std::size_t at = log.find("status=sent"); at != std::string::npos; at = log.find("status=sent", at + 1))
        ++delivered;
    EXPECT_EQ(1u, delivered) << log;
    EXPECT_EQ(std::string::npos, log.find("status=bounced")) << log;
}

}  // namespace
}  // namespace cmdtest
