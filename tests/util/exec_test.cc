/*
 * Tests the process helpers from util/exec.h. fork_execv_getouterr returns the exit status
 * together with stdout and stderr in malloc'd strings, fork_execv_log reports a failing run,
 * fork_execv_pipes starts a child on given descriptors and returns its pid, and dup2_custom moves
 * descriptors. runShell builds a null-terminated argv with argvOf and wraps the returned buffers
 * in Output so they are freed. The cases cover exit codes and a killed child, output beyond a
 * pipe's capacity on both streams, a failed exec, descriptors that must not leak, and a background
 * child still holding the pipes after the program exits.
 */
#include "util/exec.h"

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
    // Frees the malloc'd buffers with free; both start null, so a run that allocates nothing frees
    // nothing.
    std::unique_ptr<char, decltype(&free)> out{nullptr, &free};
    std::unique_ptr<char, decltype(&free)> err{nullptr, &free};
};

std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers point into args' strings, so args must outlive the vector and must not be
    // resized; the trailing null ends the list as execv needs.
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
    // The out and err buffers are adopted by Output right after the call, so every case frees
    // them, even one that fails an assertion.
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
        // Even empty output must come back as an allocated buffer holding an empty string.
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
    // When execv fails, the child exits with 255 and writes the message to its stderr, which the
    // parent captures like normal output.
    EXPECT_EQ(255, fork_execv_getouterr(&out, &err, "/nonexistent/program", argv.data()));
    ASSERT_NE(nullptr, err);
    EXPECT_STREQ("fork_execv: execv(\"/nonexistent/program\") failed: No such file or directory\n", err);
    free(out);
    free(err);
}

TEST(ForkExecGetOutErr, ReturnsWhenTheProgramEndsThoughADaemonHoldsThePipes) {
    auto start = std::chrono::steady_clock::now();
    // The background sleep inherits the stdout and stderr pipes, so waiting for end-of-file would
    // block for 60 s; the call must return when the shell itself exits.
    Output o = runShell("sleep 60 & echo $!; echo started >&2");
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(0, o.status);
    EXPECT_LT(elapsed, std::chrono::seconds(20));  // not the daemon's 60 s
    ASSERT_NE(nullptr, o.out.get());
    EXPECT_STREQ("started\n", o.err.get());
    // The shell prints the sleep's pid on stdout so the test can kill it instead of leaving it
    // running.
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
    // With quiet 0 the program's stdout is passed on to stderr; a heading followed by its stderr
    // is then printed on both streams.
    EXPECT_EQ("to-stdout\n/bin/sh execution failed:\nto-stderr\n", err);
    EXPECT_EQ("/bin/sh execution failed:\nto-stderr\n", out);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Quiet 1 suppresses the report but still returns the exit status, and a successful run prints
    // nothing even with quiet 0.
    EXPECT_EQ(3, fork_execv_log("/bin/sh", argv.data(), 1));  // quiet
    std::vector<std::string> ok{"sh", "-c", "echo fine"};
    auto okArgv = argvOf(ok);
    EXPECT_EQ(0, fork_execv_log("/bin/sh", okArgv.data(), 0));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

int waitFor(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A child that did not exit normally counts as -1, which no test expects, so a signal shows up
    // as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readAll(int fd) {
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

TEST(ForkExecPipes, RedirectsAndClosesOtherDescriptors) {
    // A descriptor left open without close-on-exec must not reach the child.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // Descriptor 47 has no close-on-exec flag, so only fork_execv_pipes closing it keeps it out of
    // the child.
    ASSERT_EQ(47, dup2(leaked, 47));
    close(leaked);

    int p[2];
    ASSERT_EQ(0, pipe(p));
    // Standard output and standard error share one pipe; input is /dev/null.
    std::vector<std::string> args{"sh", "-c", "cat; echo out; echo err >&2; test -e /proc/self/fd/47 && echo leaked; true"};
    auto argv = argvOf(args);
    // Passing -1 as the first descriptor is what gives the child that input, so cat ends at once.
    pid_t pid = fork_execv_pipes(-1, p[1], p[1], "/bin/sh", argv.data());
    ASSERT_GT(pid, 0);
    // Closing the parent's write end lets readAll see end-of-file once the child exits.
    close(p[1]);
    std::string text = readAll(p[0]);
    close(p[0]);
    EXPECT_EQ(0, waitFor(pid));
    EXPECT_EQ("out\nerr\n", text);
    // A result of 0 means the descriptor is open with close-on-exec clear, so it was closed only
    // in the child.
    EXPECT_EQ(0, fcntl(47, F_GETFD));  // still open in the parent
    close(47);
}

TEST(ForkExecPipes, SwappedStandardDescriptors) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    int savedOut = dup(1);
    int savedErr = dup(2);
    // The child's output goes where our stderr points, and its stderr where
    // our stdout points: each source sits on the other's target slot.
    ASSERT_EQ(1, dup2(p[1], 1));
    int devnull = open("/dev/null", O_WRONLY);
    ASSERT_EQ(2, dup2(devnull, 2));
    close(devnull);
    std::vector<std::string> args{"sh", "-c", "echo via-stderr >&2; echo via-stdout"};
    auto argv = argvOf(args);
    // Passing 2 as the child's stdout and 1 as its stderr swaps them. "via-stderr" goes to 1,
    // which is the pipe, and "via-stdout" goes to 2, which is /dev/null, so the pipe holds only
    // "via-stderr\n".
    pid_t pid = fork_execv_pipes(0, 2, 1, "/bin/sh", argv.data());
    // Restored right after the call, so gtest's own output reaches the real streams again.
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    close(p[1]);
    std::string text = readAll(p[0]);
    close(p[0]);
    EXPECT_EQ(0, waitFor(pid));
    EXPECT_EQ("via-stderr\n", text);
}

TEST(Dup2Custom, Moves) {
    int fd = open("/dev/zero", O_RDONLY);
    ASSERT_GE(fd, 0);
    // Equal descriptors return at once and leave the descriptor open, as the fcntl check confirms.
    EXPECT_EQ(fd, dup2_custom(fd, fd));  // same: nothing happens
    EXPECT_EQ(0, fcntl(fd, F_GETFD) < 0 ? -1 : 0);

    // Moving to 63 duplicates fd and then closes it, so fd becomes invalid while 63 reads zeros
    // from /dev/zero.
    EXPECT_EQ(63, dup2_custom(fd, 63));
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));  // source closed
    char c = 1;
    EXPECT_EQ(1, read(63, &c, 1));
    EXPECT_EQ(0, c);
    close(63);

    // A source of -1 puts /dev/null on the target, whose read returns 0 bytes.
    EXPECT_EQ(62, dup2_custom(-1, 62));  // /dev/null
    EXPECT_EQ(0, read(62, &c, 1));
    close(62);
}

}  // namespace
