// A new domain makes the running address-rewriting daemon re-read its
// tables: shown with a real Postfix started inside the sandbox, whose
// daemons run from daemon_directory as Debian installs them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// --add-domain reloads Postfix as "postfix reload" does: trivial-rewrite
// ends on its own, never killed, so master never throttles the service.
TEST_F(RewriteService, AddDomainReloadsWithoutKillingTrivialRewrite) {
    const RunResult dir = boxwarden::test::runProgram({"/usr/sbin/postconf", "-h", "daemon_directory"});
    ASSERT_EQ(0, dir.status) << dir.err;
    const std::string daemon = dir.out.substr(0, dir.out.find('\n')) + "/trivial-rewrite";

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
    const std::string log = boxwarden::test::readFile("/var/log/postfix.log");
    EXPECT_NE(std::string::npos, log.find("reload -- version")) << log;
    EXPECT_EQ(std::string::npos, log.find("killed by signal")) << log;
    EXPECT_EQ(std::string::npos, log.find("throttling")) << log;
}

// A pid file that names another process gets that process no signal.
TEST_F(RewriteService, PlantedPidFileSignalsNothing) {
    const RunResult queue = boxwarden::test::runProgram({"/usr/sbin/postconf", "-h", "queue_directory"});
    ASSERT_EQ(0, queue.status) << queue.err;
    const std::string pidFile = queue.out.substr(0, queue.out.find('\n')) + "/pid/master.pid";
    const pid_t child = fork();
    ASSERT_LE(0, child);
    if (child == 0) {
        signal(SIGHUP, SIG_DFL);
        pause();
        _exit(0);
    }
    fs::create_directories(fs::path(pidFile).parent_path());
    boxwarden::test::writeFile(pidFile, std::to_string(child) + "\n");
    panel("INSERT INTO domains (id, name) VALUES (1, 'example.com')");
    ok({"--add-domain", "--domain-name=example.com"});
    EXPECT_EQ(0, kill(child, 0));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    fs::remove(pidFile);
}

}  // namespace
}  // namespace cmdtest
