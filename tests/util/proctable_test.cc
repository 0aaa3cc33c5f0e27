/*
 * Tests the /proc scanner. findProcessByPath returns the pid whose executable link matches a path
 * exactly, or -1. iterateProcesses calls a callback for each process with the fields chosen by
 * PROCINFO flags; when the callback returns 0, the scan stops and 0 is returned. SleepCopy
 * supplies a known process by copying /bin/sleep to a chosen path and running it for 300 seconds.
 * Its destructor kills, reaps and deletes that process and copy.
 */
#include "util/proctable.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/sandbox_env.h"

namespace {

// A copy of /bin/sleep at a path of our choosing, running for the test.
class SleepCopy {
public:
    explicit SleepCopy(const std::string& path) : path_(path) {
        auto r = boxwarden::test::runProgram({"/bin/cp", "/bin/sleep", path_});
        EXPECT_EQ(0, r.status) << r.err;
        // The copy, not /bin/sleep itself, is executed so its /proc exe link points at a path
        // unique to the test; exit status 127 marks a failed exec.
        pid_ = fork();
        if (pid_ == 0) {
            execl(path_.c_str(), path_.c_str(), "300", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Until exec is done /proc still shows the test binary; wait for it.
        for (int i = 0; i < 500 && exe() != path_; ++i) usleep(10000);
    }
    ~SleepCopy() {
        // SIGKILL followed by waitpid reaps the child, so no zombie is left before the copy is
        // removed.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        unlink(path_.c_str());
    }
    pid_t pid() const { return pid_; }

private:
    std::string exe() const {
        char buf[4096];
        // readlink does not terminate its output, so n bounds the string. A missing or unreadable
        // link gives an empty string, which never equals path_.
        ssize_t n = readlink(("/proc/" + std::to_string(pid_) + "/exe").c_str(), buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    std::string path_;
    pid_t pid_;
};

TEST(ProcessTable, FindsAProcessByItsExecutable) {
    SleepCopy sleeper("/tmp/bw-sleep-copy");
    EXPECT_EQ(sleeper.pid(), findProcessByPath("/tmp/bw-sleep-copy"));
    // A shorter prefix of the path and the path with a trailing slash both fail to match.
    EXPECT_EQ(-1, findProcessByPath("/tmp/bw-sleep"));       // exact match only
    EXPECT_EQ(-1, findProcessByPath("/tmp/bw-sleep-copy/"));
    EXPECT_EQ(-1, findProcessByPath("/nonexistent/program"));
}

struct Seen {
    pid_t wanted = 0;
    bool found = false;
    process_info_t info{};
    std::string name, exe;
    std::vector<std::string> argv;
};

// Only the wanted pid is recorded, and its strings and argv are copied into Seen so the checks do
// not rely on info after the scan. Returning 1 keeps the scan going.
int remember(process_info_t* info, void* context) {
    auto* seen = static_cast<Seen*>(context);
    if (info->pid != seen->wanted) return 1;
    seen->found = true;
    seen->info = *info;
    seen->name = info->name;
    seen->exe = info->exe;
    // argv ends with a null pointer.
    for (char** a = info->argv; *a; ++a) seen->argv.emplace_back(*a);
    return 1;
}

TEST(ProcessTable, FillsEveryRequestedField) {
    // Blanks and parentheses in the command name must not confuse the stat parser.
    SleepCopy sleeper("/tmp/sl (x) y");
    Seen seen;
    seen.wanted = sleeper.pid();
    EXPECT_EQ(1, iterateProcesses(PROCINFO_NAME | PROCINFO_EXE | PROCINFO_ARGV | PROCINFO_UIDS | PROCINFO_GIDS,
                                  remember, &seen));
    ASSERT_TRUE(seen.found);
    // The parent pid is the test process because SleepCopy forked the sleeper directly.
    EXPECT_EQ(getpid(), seen.info.ppid);
    EXPECT_EQ("sl (x) y", seen.name);
    EXPECT_EQ("/tmp/sl (x) y", seen.exe);
    EXPECT_EQ((std::vector<std::string>{"/tmp/sl (x) y", "300"}), seen.argv);
    EXPECT_EQ(static_cast<int32_t>(getuid()), seen.info.uid);
    EXPECT_EQ(static_cast<int32_t>(geteuid()), seen.info.euid);
    EXPECT_EQ(static_cast<int32_t>(getgid()), seen.info.gid);
    EXPECT_EQ(static_cast<int32_t>(getegid()), seen.info.egid);
}

TEST(ProcessTable, CallbackStopsTheScan) {
    int calls = 0;
    auto stopAtOnce = [](process_info_t* info, void* context) -> int {
        ++*static_cast<int*>(context);
        return info->pid > 0 ? 0 : 1;
    };
    // The callback returns 0 for any real pid, so the scan stops after one call and
    // iterateProcesses passes that 0 back.
    EXPECT_EQ(0, iterateProcesses(PROCINFO_NAME, stopAtOnce, &calls));
    EXPECT_EQ(1, calls);
}

}  // namespace
