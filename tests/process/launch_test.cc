// Single children: descriptor wiring and the error channel, with real
// processes.
#include "process/launch.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/fd.h"

namespace tp = tavro::process;

namespace {

// Reads until end of file, retrying reads interrupted by a signal; a read error also ends the
// loop, returning what was read so far instead of throwing.
std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string fileText(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    std::string s = readAll(fd);
    close(fd);
    return s;
}

// Swaps one of our standard descriptors for a file for the object's life.
class RedirectFd {
public:
    // dup keeps the original descriptor so the destructor can put it back; the file is dup2'ed
    // onto target and its own descriptor closed, so only target refers to it afterwards. Two
    // objects are undone in reverse order of construction.
    RedirectFd(int target, const std::string& path) : target_(target) {
        saved_ = dup(target);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, target);
        close(fd);
    }
    ~RedirectFd() {
        dup2(saved_, target_);
        close(saved_);
    }

private:
    int target_;
    int saved_;
};

struct Outcome {
    std::string type;  // "none", "SystemError", "runtime_error", "exception", "bad_exception"
    std::string what;
    // Set only for a SystemError; every other outcome leaves it 0.
    int code = 0;
};

// Handlers are tried in order, so std::runtime_error and std::bad_exception must come before the
// std::exception handler, which would otherwise catch both.
Outcome waitExecOutcome(tp::ProcessLaunch& l) {
    try {
        l.waitExec();
        return {"none", "", 0};
    } catch (const tavro::SystemError& e) {
        return {"SystemError", e.message(), e.code()};
    } catch (const std::runtime_error& e) {
        return {"runtime_error", e.what(), 0};
    } catch (const std::bad_exception&) {
        return {"bad_exception", "", 0};
    } catch (const std::exception& e) {
        return {"exception", e.what(), 0};
    }
}

}  // namespace

// The exec call follows the arguments: searchPath selects execvp, a non-null environment execve,
// otherwise execv. That call's name becomes the SystemError message and the child exits with
// status 67.
TEST(ProcessLaunch, MissingProgramNamesTheExecCallAndExits67) {
    const char* env[] = {"LANG=C", nullptr};
    struct Case {
        const char* path;
        const char* const* envp;
        bool searchPath;
        const char* call;
    } cases[] = {
        {"/nonexistent/program", nullptr, false, "execv"},
        {"no-such-program-anywhere", nullptr, true, "execvp"},
        {"/nonexistent/program", env, false, "execve"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        const char* argv[] = {c.path, nullptr};
        tp::ProcessLaunch l(argv, c.path, nullptr, c.envp, false, c.searchPath, false,
                            tp::PreExecHook(), tp::FD_DEVNULL, tp::FD_DEVNULL, tp::FD_DEVNULL);
        Outcome o = waitExecOutcome(l);
        EXPECT_EQ(o.type, "SystemError");
        EXPECT_EQ(o.what, c.call);
        EXPECT_EQ(o.code, ENOENT);
        // waitExit gives a raw wait status, decoded here with WIFEXITED and WEXITSTATUS.
        int status = l.waitExit();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 67);
    }
}

// Failures inside the child, raised by the hook or by what the channel
// carries, arrive in the parent as the matching exception and exit status.
TEST(ProcessLaunch, ChildFailuresCrossTheErrorChannel) {
    // The exit status tells the failure kind: 67 for a SystemError, 66 for any other
    // std::exception, 65 for a thrown non-exception. The parent rebuilds a SystemError or
    // runtime_error with its text, reports a logic_error only as an exception whose what() is
    // "std::exception", and a thrown int as runtime_error "unknown error".
    struct Case {
        const char* name;
        std::function<void()> hook;
        const char* cwd;
        Outcome expected;
        int exitStatus;  // -1: exec succeeded (true exits 0)
    } cases[] = {
        {"system error", [] { throw tavro::SystemError("hook step", EACCES); }, nullptr,
         {"SystemError", "hook step", EACCES}, 67},
        {"runtime error", [] { throw std::runtime_error("bad hook"); }, nullptr,
         {"runtime_error", "bad hook", 0}, 66},
        {"logic error", [] { throw std::logic_error("odd hook"); }, nullptr,
         {"exception", "std::exception", 0}, 66},
        {"not an exception", [] { throw 7; }, nullptr, {"runtime_error", "unknown error", 0}, 65},
        {"cwd missing", nullptr, "/nonexistent-dir", {"SystemError", "cwd chdir", ENOENT}, 67},
        {"code not numeric",
         [] {
             // These hooks write records directly and exit, so the parent's parsing is tested
             // alone: a non-numeric code arrives as 22, an empty runtime_error message is replaced
             // by a default text, and an unknown type name becomes std::bad_exception.
             tp::writeException("SystemError", "boom");
             tp::writeRecord(tp::kRecordCode, "abc");
             _exit(67);
         },
         nullptr, {"SystemError", "boom", 22}, 67},
        {"empty message",
         [] {
             tp::writeException("std::runtime_error", "");
             _exit(66);
         },
         nullptr, {"runtime_error", "an error in child process", 0}, 66},
        {"unknown type",
         [] {
             tp::writeException("Strange", "x");
             _exit(66);
         },
         nullptr, {"bad_exception", "", 0}, 66},
        {"message without type",
         [] { tp::writeRecord(tp::kRecordMessage, "ignored"); }, nullptr, {"none", "", 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* argv[] = {"/bin/true", nullptr};
        tp::PreExecHook hook;
        // Only a non-empty function is assigned, so cases with a null hook run with a
        // default-constructed PreExecHook.
        if (c.hook) hook = c.hook;
        tp::ProcessLaunch l(argv, "/bin/true", c.cwd, nullptr, false, false, false, hook,
                            tp::FD_DEVNULL, tp::FD_DEVNULL, tp::FD_DEVNULL);
        // A message record with no type before it raises nothing: waitExec returns and /bin/true
        // exits 0.
        Outcome o = waitExecOutcome(l);
        EXPECT_EQ(o.type, c.expected.type);
        EXPECT_EQ(o.what, c.expected.what);
        EXPECT_EQ(o.code, c.expected.code);
        int status = l.waitExit();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exitStatus);
    }
}

TEST(ProcessLaunch, UnknownRecordGoesToClogAndDoesNotFail) {
    std::ostringstream captured;
    // clog is redirected into a string and restored before any assertion runs; a record with an
    // unknown tag is printed there prefixed with "child output: " and does not make waitExec
    // throw.
    std::streambuf* old = std::clog.rdbuf(captured.rdbuf());
    const char* argv[] = {"/bin/true", nullptr};
    tp::PreExecHook hook = [] { tp::writeRecord("XX: ", "hello"); };
    tp::ProcessLaunch l(argv, "/bin/true", nullptr, nullptr, false, false, false, hook,
                        tp::FD_DEVNULL, tp::FD_DEVNULL, tp::FD_DEVNULL);
    Outcome o = waitExecOutcome(l);
    std::clog.rdbuf(old);
    EXPECT_EQ(o.type, "none");
    EXPECT_EQ(captured.str(), "child output: XX: hello\n");
    EXPECT_EQ(l.waitExit(), 0);
}

// The constructor throws std::invalid_argument naming the slot: stdin and stdout reject FD_UNSET
// and FD_LIKE_STDOUT, and stderr rejects FD_UNSET and a negative number that is not one of the
// codes.
TEST(ProcessLaunch, InvalidDescriptorCodesAreRejected) {
    struct Case {
        int in, out, err;
        const char* what;
    } cases[] = {
        {tp::FD_UNSET, tp::FD_INHERIT, tp::FD_INHERIT, "invalid FD for stdin"},
        {tp::FD_LIKE_STDOUT, tp::FD_INHERIT, tp::FD_INHERIT, "invalid FD for stdin"},
        {tp::FD_INHERIT, tp::FD_UNSET, tp::FD_INHERIT, "invalid FD for stdout"},
        {tp::FD_INHERIT, tp::FD_LIKE_STDOUT, tp::FD_INHERIT, "invalid FD for stdout"},
        {tp::FD_INHERIT, tp::FD_INHERIT, tp::FD_UNSET, "invalid FD for stderr"},
        {tp::FD_INHERIT, tp::FD_INHERIT, -7, "invalid FD for stderr"},
    };
    const char* argv[] = {"/bin/true", nullptr};
    for (const Case& c : cases) {
        try {
            tp::ProcessLaunch l(argv, "/bin/true", nullptr, nullptr, false, false, false,
                                tp::PreExecHook(), c.in, c.out, c.err);
            // Reached only if the codes were accepted; waiting reaps the child so the failing case
            // leaves no zombie.
            ADD_FAILURE() << "launched with " << c.what;
            l.waitExec();
            l.waitExit();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.what);
        }
    }
}

// stdout and stderr land where the codes say; FD_LIKE_STDOUT follows stdout,
// and with stdout inherited both stay the parent's own.
TEST(ProcessLaunch, StderrLikeStdoutFollowsStdout) {
    const char* argv[] = {"/bin/sh", "-c", "echo out; echo err >&2", nullptr};
    {
        // Both redirections live only in this block, so descriptors 1 and 2 are restored before
        // the files are read back.
        RedirectFd o(1, "/tmp/launch-out"), e(2, "/tmp/launch-err");
        tp::ProcessLaunch l(argv, "/bin/sh", nullptr, nullptr, false, false, false,
                            tp::PreExecHook(), tp::FD_DEVNULL, tp::FD_INHERIT,
                            tp::FD_LIKE_STDOUT);
        l.waitExec();
        EXPECT_EQ(l.waitExit(), 0);
    }
    EXPECT_EQ(fileText("/tmp/launch-out"), "out\n");
    EXPECT_EQ(fileText("/tmp/launch-err"), "err\n");

    // With stdout a pipe, FD_LIKE_STDOUT puts stderr into the same pipe, so both lines arrive in
    // the order the shell wrote them.
    tp::ProcessLaunch l(argv, "/bin/sh", nullptr, nullptr, false, false, false, tp::PreExecHook(),
                        tp::FD_DEVNULL, tp::FD_PIPE, tp::FD_LIKE_STDOUT);
    l.waitExec();
    // The pipe is drained before waitExit: a child writing more than a pipe holds would otherwise
    // block and never exit.
    EXPECT_EQ(readAll(l.stdoutEnd.get()), "out\nerr\n");
    EXPECT_EQ(l.waitExit(), 0);
}

// A descriptor of ours already on a standard slot is wired as given, even
// when another slot's source would be dup'ed over it first.
TEST(ProcessLaunch, GivenStandardDescriptorIsNotOverwritten) {
    const char* argv[] = {"/bin/sh", "-c", "echo out; echo err >&2", nullptr};
    RedirectFd e(2, "/tmp/launch-err");
    // stderr is our stdout (a file), stdout a pipe.
    RedirectFd o(1, "/tmp/launch-out");
    // Stderr is given as our descriptor 1, the launch-out file. If the child dup'ed the pipe onto
    // slot 1 before copying slot 1 to slot 2, stderr would go into the pipe and the file would
    // stay empty.
    tp::ProcessLaunch l(argv, "/bin/sh", nullptr, nullptr, false, false, false, tp::PreExecHook(),
                        tp::FD_DEVNULL, tp::FD_PIPE, 1);
    l.waitExec();
    EXPECT_EQ(readAll(l.stdoutEnd.get()), "out\n");
    EXPECT_EQ(l.waitExit(), 0);
    // The file is read while the redirections are still in place; it is complete because waitExit
    // has returned.
    EXPECT_EQ(fileText("/tmp/launch-out"), "err\n");
}

TEST(ProcessLaunch, CloseFdsKeepsOnlyTheStandardDescriptors) {
    int stray = open("/dev/null", O_RDONLY);  // inheritable on purpose
    ASSERT_GE(stray, 3);
    // ls lists its own /proc/self/fd, that is, the descriptors it inherited plus the one it opens
    // to read that directory.
    const char* argv[] = {"/bin/ls", "/proc/self/fd", nullptr};
    // The stray descriptor lacks O_CLOEXEC, so it reaches the child unless closeFds closes
    // everything above the standard slots.
    for (bool closeFds : {false, true}) {
        SCOPED_TRACE(closeFds);
        tp::ProcessLaunch l(argv, "/bin/ls", nullptr, nullptr, closeFds, false, false,
                            tp::PreExecHook(), tp::FD_DEVNULL, tp::FD_PIPE, tp::FD_INHERIT);
        l.waitExec();
        std::string listing = readAll(l.stdoutEnd.get());
        EXPECT_EQ(l.waitExit(), 0);
        std::istringstream in(listing);
        std::vector<int> fds;
        for (int fd; in >> fd;) fds.push_back(fd);
        bool hasStray = std::find(fds.begin(), fds.end(), stray) != fds.end();
        EXPECT_EQ(hasStray, !closeFds) << listing;
        if (closeFds) {
            EXPECT_LE(fds.size(), 4u) << listing;  // 0-2 and ls's own directory
        }
    }
    close(stray);
}

