// Running one program to its end: its stdin fed from a provider, a given
// descriptor or /dev/null, its stdout and stderr delivered to receivers as
// the data arrives or wired to descriptors, an optional time limit.
// Contract: a failure to launch or to move data throws tavro::SystemError (a
// failure in the child before exec carries the failed step, e.g. "execv" or
// "cwd chdir", and its errno); otherwise run() returns the program's raw wait
// status for the caller to judge, and timedOut() says whether the limit ended it.
#pragma once

#include <boost/function.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "process/fd.h"
#include "process/launch.h"

namespace tavro::process {

// Receives one chunk of a child's output (at most kReadChunk bytes).
typedef boost::function<void(const std::vector<char>&)> OutputReceiver;
// Fills the (cleared) buffer with the next input; returns whether more follows.
typedef boost::function<bool(std::vector<char>&)> InputProvider;

constexpr std::size_t kReadChunk = 1024;

template <class F>
struct Channel {
    int fd = FD_UNSET;  // FD_* code or real descriptor; unset inherits
    F handler;          // may be empty: output is then read and dropped

    Channel() = default;
    Channel(int fd_, const F& handler_) : fd(fd_), handler(handler_) {}
    explicit Channel(int fd_) : fd(fd_) {}
};

typedef Channel<OutputReceiver> OutputChannel;
typedef Channel<InputProvider> InputChannel;

// The program: its arguments (program first, then up to nine arguments,
// stored up to the first empty one) and how it starts.
struct ProcessParameters {
    std::vector<std::string> args;
    std::string executable;             // empty: the first element of args
    std::string cwd;                    // empty: unchanged
    const char* const* envp = nullptr;  // not owned; null: inherited
    bool closeFds = false;              // close descriptors 3 and up

    explicit ProcessParameters(const std::string& program, const std::string& a1 = std::string(),
                               const std::string& a2 = std::string(), const std::string& a3 = std::string(),
                               const std::string& a4 = std::string(), const std::string& a5 = std::string(),
                               const std::string& a6 = std::string(), const std::string& a7 = std::string(),
                               const std::string& a8 = std::string(), const std::string& a9 = std::string());
};

class Pipe {
public:
    explicit Pipe(const ProcessParameters& program) : process(program) {}

    // Launches the program, feeds its input, collects its output until it
    // has ended and returns its raw wait status. Once per object
    // (std::logic_error "the pipe has been launched already").
    int run();
    // Whether the time limit ran out; the program and its process group were
    // then killed and run() returned the status of the killed program.
    bool timedOut() const noexcept { return timedOut_; }

    ProcessParameters process;
    // Seconds the program may run; 0: no limit. A limited program starts in
    // a session of its own so the limit ends whatever it started as well.
    unsigned timeLimit = 0;
    InputChannel stdinChannel;
    OutputChannel stdoutChannel;
    OutputChannel stderrChannel;

private:
    bool launched_ = false;
    bool timedOut_ = false;
};

// Appends every chunk to out, which must outlive the receiver's use.
void collectOutput(std::string& out, const std::vector<char>& chunk);
OutputReceiver makeStringReceiver(std::string& out);

// Writes up to length bytes of data to a non-blocking fd, halving the length
// while the pipe is full; returns the count written. Any other failure, a
// full pipe at length 1 or length 0 throws SystemError "write".
std::size_t nonblock_write(int fd, const char* data, std::size_t length);

}  // namespace tavro::process
