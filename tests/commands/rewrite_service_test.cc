// A new domain makes the running address-rewriting daemon re-read its
// tables: shown with a real Postfix started inside the sandbox, whose
// trivial-rewrite runs from daemon_directory as Debian installs it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "commands/commands_fixture.h"

namespace cmdtest {
namespace {

// The pid of a running process whose executable is path, or 0.
pid_t findByExe(const std::string& path) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "exe", ec) == path) return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

template <class Condition>
bool waitFor(Condition condition) {
    for (int i = 0; i < 100; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

class RewriteService : public CommandsTest {
protected:
    void TearDown() override { boxwarden::test::runProgram({"/etc/init.d/postfix", "stop"}, {{"LANG", "C"}}); }
};

TEST_F(RewriteService, AddDomainSignalsTrivialRewriteUnderDaemonDirectory) {
    const RunResult dir = boxwarden::test::runProgram({"/usr/sbin/postconf", "-h", "daemon_directory"});
    ASSERT_EQ(0, dir.status) << dir.err;
    const std::string daemon = dir.out.substr(0, dir.out.find('\n')) + "/trivial-rewrite";
    ASSERT_NE("/usr/lib/postfix/trivial-rewrite", daemon) << "the old fixed path would do here";

    const RunResult start = boxwarden::test::runProgram({"/etc/init.d/postfix", "start"}, {{"LANG", "C"}});
    ASSERT_EQ(0, start.status) << start.out << start.err;
    // The daemon starts on demand: one message through the queue wakes it.
    const RunResult send = boxwarden::test::runProgram({"/usr/sbin/sendmail", "root@localhost"}, {},
                                                       "Subject: wake up\n\nx\n");
    ASSERT_EQ(0, send.status) << send.err;
    pid_t pid = 0;
    ASSERT_TRUE(waitFor([&] { return (pid = findByExe(daemon)) != 0; })) << "trivial-rewrite never started";

    panel("INSERT INTO domains (id, name) VALUES (1, 'example.com')");
    ok({"--add-domain", "--domain-name=example.com"});
    EXPECT_TRUE(waitFor([&] { return kill(pid, 0) != 0; })) << "trivial-rewrite " << pid << " still runs";
    EXPECT_TRUE(waitFor([&] {
        return boxwarden::test::readFile("/var/log/postfix.log")
                   .find("process " + daemon + " pid " + std::to_string(pid) + " killed by signal 2") !=
               std::string::npos;
    })) << boxwarden::test::readFile("/var/log/postfix.log");
}

}  // namespace
}  // namespace cmdtest
