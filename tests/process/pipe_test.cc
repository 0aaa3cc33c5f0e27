// One real program run to its end: status, collected output, fed input,
// hangs and the time limit.
#include "process/pipe.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tp = tavro::process;

namespace {

struct Result {
    int status = -1;
    std::string out, err;
};

// Runs the pipe with stdout and stderr collected into strings.
Result runCollecting(tp::Pipe& p) {
    Result r;
    p.stdoutChannel = tp::OutputChannel(tp::FD_PIPE, tp::makeStringReceiver(r.out));
    p.stderrChannel = tp::OutputChannel(tp::FD_PIPE, tp::makeStringReceiver(r.err));
    r.status = p.run();
    return r;
}

Result runShell(const std::string& script) {
    tp::Pipe p(tp::ProcessParameters("/bin/sh", "-c", script));
    p.stdinChannel.fd = tp::FD_DEVNULL;
    return runCollecting(p);
}

// Deterministic bytes (all 256 values occur) so a lost or moved chunk shows.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// Hands out data in fixed-size pieces.
struct ChunkedProvider {
    const std::string* data;
    std::size_t piece;
    std::size_t offset = 0;
    bool operator()(std::vector<char>& buf) {
        std::size_t n = std::min(piece, data->size() - offset);
        buf.insert(buf.end(), data->begin() + offset, data->begin() + offset + n);
        offset += n;
        return offset < data->size();
    }
};

}  // namespace

TEST(Pipe, StatusesAndBothStreamsAreCollected) {
    struct Case {
        const char* script;
        std::string out, err;
        bool exited;
        int code;  // exit code or signal
    } cases[] = {
        {"echo out; echo err >&2; exit 3", "out\n", "err\n", true, 3},
        {"echo done", "done\n", "", true, 0},
        {"echo before; kill -9 $$", "before\n", "", false, 9},
        // Written right before exit, larger than one read chunk.
        {"yes line | head -n 6000; echo tail >&2", std::string(), "tail\n", true, 0},
    };
    std::string lines;
    for (int i = 0; i < 6000; ++i) lines += "line\n";
    cases[3].out = lines;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Result r = runShell(c.script);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        if (c.exited) {
            ASSERT_TRUE(WIFEXITED(r.status));
            EXPECT_EQ(WEXITSTATUS(r.status), c.code);
        } else {
            ASSERT_TRUE(WIFSIGNALED(r.status));
            EXPECT_EQ(WTERMSIG(r.status), c.code);
        }
    }
}

// A daemon started by the child keeps the pipes open; run ends with the child.
TEST(Pipe, DaemonHoldingThePipesDoesNotHang) {
    auto start = std::chrono::steady_clock::now();
    Result r = runShell("sleep 60 & echo hi");
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 30.0);  // not the daemon's 60 s, however busy the machine
    EXPECT_EQ(r.out, "hi\n");
    EXPECT_EQ(r.status, 0);
}

// 50 MB in and out at once: no deadlock, every byte in order.
TEST(Pipe, LargeDataPassesByteExact) {
    const std::string data = pattern(50u << 20);
    tp::Pipe p(tp::ProcessParameters("cat"));
    p.stdinChannel = tp::InputChannel(tp::FD_PIPE, ChunkedProvider{&data, 300000});
    std::string out;
    out.reserve(data.size());
    p.stdoutChannel = tp::OutputChannel(tp::FD_PIPE, tp::makeStringReceiver(out));
    EXPECT_EQ(p.run(), 0);
    EXPECT_EQ(out.size(), data.size());
    EXPECT_TRUE(out == data);
}

TEST(Pipe, InputProviderAnswersShapeWhatTheChildReads) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // one per call; the last call says "no more"
        std::string expectedCount;
    } cases[] = {
        {"nothing at all", {""}, "0\n"},
        {"empty pieces on the way", {"ab", "", "", "cde"}, "5\n"},
        {"data in the last answer", {"xyz"}, "3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t call = 0;
        std::vector<std::string> pieces = c.pieces;
        tp::Pipe p(tp::ProcessParameters("wc", "-c"));
        p.stdinChannel = tp::InputChannel(tp::FD_PIPE, [&](std::vector<char>& buf) {
            const std::string& piece = pieces.at(call++);
            buf.assign(piece.begin(), piece.end());
            return call < pieces.size();
        });
        Result r = runCollecting(p);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.expectedCount);
        EXPECT_EQ(call, pieces.size());
    }
}

// A child that stops reading early must not kill us with SIGPIPE or fail
// the run; its status and message still arrive. Run from a forked process:
// the sandbox makes the test PID 1, which no default signal action can kill.
TEST(Pipe, ChildLeavingInputUnreadEndsInputQuietly) {
    const std::string data = pattern(8u << 20);
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        int verdict = 2;
        try {
            tp::Pipe p(tp::ProcessParameters("/bin/sh", "-c",
                                             "head -c 10 >/dev/null; echo refused >&2; exit 1"));
            p.stdinChannel = tp::InputChannel(tp::FD_PIPE, ChunkedProvider{&data, 65536});
            Result r = runCollecting(p);
            verdict = WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1 && r.err == "refused\n" ? 0 : 1;
        } catch (...) {
            verdict = 3;
        }
        _exit(verdict);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong status or message, 3: run threw";
}

TEST(Pipe, ProgramSettings) {
    const char* env[] = {"FOO=bar", nullptr};
    {
        tp::Pipe p(tp::ProcessParameters("pwd"));
        p.process.cwd = "/tmp";
        EXPECT_EQ(runCollecting(p).out, "/tmp\n");
    }
    {
        tp::Pipe p(tp::ProcessParameters("/usr/bin/env"));
        p.process.envp = env;
        EXPECT_EQ(runCollecting(p).out, "FOO=bar\n");
    }
    {
        tp::ProcessParameters member("/bin/sh", "-c", "echo $0");
        member.executable = "/bin/sh";
        member.args[0] = "renamed";
        tp::Pipe p(member);
        EXPECT_EQ(runCollecting(p).out, "renamed\n");
    }
    {
        // Arguments stop at the first empty one.
        tp::Pipe p(tp::ProcessParameters("echo", "a", "", "c"));
        EXPECT_EQ(p.process.args, (std::vector<std::string>{"echo", "a"}));
        EXPECT_EQ(runCollecting(p).out, "a\n");
    }
}

// The program runs with SIGCHLD unblocked, whatever the launcher does.
TEST(Pipe, ChildrenRunWithTheCallersSignalMask) {
    tp::Pipe p(tp::ProcessParameters("grep", "^SigBlk", "/proc/self/status"));
    Result r = runCollecting(p);
    ASSERT_EQ(r.status, 0);
    std::istringstream in(r.out);
    std::string label, hex;
    in >> label >> hex;
    unsigned long long mask = std::stoull(hex, nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGCHLD - 1)), 0u) << r.out;
}

TEST(Pipe, MisuseIsRefused) {
    tp::Pipe p(tp::ProcessParameters("/bin/true"));
    EXPECT_EQ(p.run(), 0);
    try {
        p.run();
        ADD_FAILURE() << "second run";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "the pipe has been launched already");
    }
}

// A program that cannot be executed fails run with its exec error and
// leaves nothing behind: the next pipe runs normally.
TEST(Pipe, LaunchFailureLeavesNothingInstalled) {
    tp::Pipe p(tp::ProcessParameters("/nonexistent/tool"));
    p.stdinChannel.fd = tp::FD_DEVNULL;
    try {
        p.run();
        ADD_FAILURE() << "ran a missing tool";
    } catch (const tavro::SystemError& e) {
        EXPECT_EQ(e.message(), "execv");
        EXPECT_EQ(e.code(), ENOENT);
    }
    EXPECT_EQ(runShell("echo again").out, "again\n");
}

// The limit ends the program and what it started in its session; a program
// that ends in time reads as usual.
TEST(Pipe, TimeLimitKillsTheProgramAndItsGroup) {
    struct Case {
        const char* script;
        bool timedOut;
    } cases[] = {
        {"sleep 60 & sleep 60; echo late", true},
        {"echo quick", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        tp::Pipe p(tp::ProcessParameters("/bin/sh", "-c", c.script));
        p.stdinChannel.fd = tp::FD_DEVNULL;
        p.timeLimit = 1;
        auto start = std::chrono::steady_clock::now();
        Result r = runCollecting(p);
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 30.0);  // not the programs' 60 s, however busy the machine
        EXPECT_EQ(p.timedOut(), c.timedOut);
        if (c.timedOut) {
            ASSERT_TRUE(WIFSIGNALED(r.status));
            EXPECT_EQ(WTERMSIG(r.status), SIGKILL);
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "quick\n");
        }
    }
}

TEST(NonblockWrite, HalvesUnderBackPressureAndRefusesWhatCannotGo) {
    tp::PipeOwner p;
    p.create("pipe", O_CLOEXEC | O_NONBLOCK);
    const std::string big = pattern(1u << 20);
    std::size_t total = 0;
    for (;;) {  // fill the pipe; every call writes something until it is full
        try {
            std::size_t n = tp::nonblock_write(p.writeEnd.get(), big.data(), big.size());
            ASSERT_GT(n, 0u);
            total += n;
        } catch (const tavro::SystemError& e) {
            EXPECT_EQ(e.message(), "write");
            EXPECT_EQ(e.code(), EAGAIN);
            break;
        }
    }
    EXPECT_GE(total, 4096u);
    EXPECT_THROW(tp::nonblock_write(p.writeEnd.get(), big.data(), 0), tavro::SystemError);
}
