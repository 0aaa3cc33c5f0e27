/*
 * Runs real /bin/sh scripts through fork_execv_getouterr and fork_execv_log and checks exit
 * statuses, both output streams and the log lines. runShell builds a null-terminated argv from
 * owned strings, calls fork_execv_getouterr and hands both returned buffers to Output, which frees
 * them. The cases cover a signal death reported as -1, a missing program reported as 255, output
 * larger than a pipe on both streams, and a background process that keeps the pipes open.
 */
#include "process/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Output {
    int status = 0;
    // The buffers are released with free, so the deleter must be free and a null pointer is left
    // alone.
    std::unique_ptr<char, decltype(&free)> out{nullptr, &free};
    std::unique_ptr<char, decltype(&free)> err{nullptr, &free};
};

// The pointers point into the strings inside args, so args must outlive the result and must not be
// resized; the final nullptr ends the list as execv expects.
std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return argv;
}

Output runShell(const std::string& script) {
    std::vector<std::string> args{"sh", "-c", script};
    auto argv = argvOf(args);
    char* out = nullptr;
    char* err = nullptr;
    Output o;
    // The result is the script's exit code itself (3 for "exit 3"), not a raw wait status; a kill
    // by signal comes back as -1.
    o.status = fork_execv_getouterr(&out, &err, "/bin/sh", argv.data());
    o.out.reset(out);
    o.err.reset(err);
    return o;
}

TEST(ForkExecGetOutErr, ExitCodesAndBothStreams) {
    struct Case {
        const char* script;
        int status;
        const char* out;  // null: buffer never allocated
        const char* err;
    };
    const Case cases[] = {
        {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
        {"printf 'no newline'", 0, "no newline", ""},
        {"exit 0", 0, "", ""},
        {"echo dying; kill -9 $$", -1, "dying\n", ""},
        {"exit 255", 255, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Output o = runShell(c.script);
        EXPECT_EQ(c.status, o.status);
        // Even a stream that got no bytes comes back as an allocated empty string, as the "exit 0"
        // case shows.
        ASSERT_NE(nullptr, o.out.get());
        ASSERT_NE(nullptr, o.err.get());
        EXPECT_STREQ(c.out, o.out.get());
        EXPECT_STREQ(c.err, o.err.get());
    }
}

TEST(ForkExecGetOutErr, LargeOutputOnBothStreamsDoesNotStall) {
    // Each stream far beyond a pipe's capacity, written by one process in
    // alternation: reading only one pipe at a time would deadlock.
    Output o = runShell(
        "i=0; while [ $i -lt 40 ]; do head -c 10000 /dev/zero | tr '\\0' o; head -c 10000 /dev/zero | tr '\\0' e >&2;"
        " i=$((i+1)); done");
    EXPECT_EQ(0, o.status);
    EXPECT_EQ(std::string(400000, 'o'), o.out.get());
    EXPECT_EQ(std::string(400000, 'e'), o.err.get());
}

TEST(ForkExecGetOutErr, MissingProgramExits255WithExecMessage) {
    std::vector<std::string> args{"nothing"};
    auto argv = argvOf(args);
    char* out = nullptr;
    char* err = nullptr;
    // A failed execv in the child still yields exit status 255, and the message on stderr names
    // the path given, not argv[0].
    EXPECT_EQ(255, fork_execv_getouterr(&out, &err, "/nonexistent/program", argv.data()));
    ASSERT_NE(nullptr, err);
    EXPECT_STREQ("fork_execv: execv(\"/nonexistent/program\") failed: No such file or directory\n", err);
    free(out);
    free(err);
}

TEST(ForkExecGetOutErr, ReturnsWhenTheProgramEndsThoughADaemonHoldsThePipes) {
    auto start = std::chrono::steady_clock::now();
    // The background sleep inherits both pipes, so end of file would only come after 60 s; the
    // call must return once sh itself exits. $! prints the sleep's pid so the test can kill it
    // afterwards.
    Output o = runShell("sleep 60 & echo $!; echo started >&2");
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(0, o.status);
    EXPECT_LT(elapsed, std::chrono::seconds(20));  // not the daemon's 60 s
    ASSERT_NE(nullptr, o.out.get());
    EXPECT_STREQ("started\n", o.err.get());
    pid_t daemon = std::atoi(o.out.get());
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(0, kill(daemon, SIGKILL));
}

TEST(ForkExecLog, ReportsFailureWithTheProgramsOutput) {
    std::vector<std::string> args{"sh", "-c", "echo to-stdout; echo to-stderr >&2; exit 3"};
    auto argv = argvOf(args);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    errno = EAGAIN;  // a stale errno must not appear in the report
    EXPECT_EQ(3, fork_execv_log("/bin/sh", argv.data(), 0));
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    // On failure the child's stdout is copied to stderr only, while the failure line and the
    // child's stderr go to both stderr and stdout.
    EXPECT_EQ("to-stdout\n/bin/sh execution failed:\nto-stderr\n", err);
    EXPECT_EQ("/bin/sh execution failed:\nto-stderr\n", out);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // A third argument of 1 silences the failure report; a successful run prints nothing with
    // either value.
    EXPECT_EQ(3, fork_execv_log("/bin/sh", argv.data(), 1));  // quiet
    std::vector<std::string> ok{"sh", "-c", "echo fine"};
    auto okArgv = argvOf(ok);
    EXPECT_EQ(0, fork_execv_log("/bin/sh", okArgv.data(), 0));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

}  // namespace
