// A pipeline of launched children: the first member's stdin fed from a
// provider, the members' stdout and stderr delivered to receivers as the data
// arrives, every member's wait status collected by a SIGCHLD catcher.
// Failures to launch or to move data throw tavro::SystemError; run()
// returns the last member's raw wait status for the caller to judge.
#pragma once

#include <signal.h>

#include <boost/function.hpp>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "process/fd.h"
#include "process/launch.h"

namespace tavro::process {

// Receives one chunk of a child's output (at most kReadChunk bytes).
typedef boost::function<void(const std::vector<char>&)> OutputReceiver;
// Fills the (cleared) buffer with the next input; returns whether more follows.
typedef boost::function<bool(std::vector<char>&)> InputProvider;
// Called in the parent when member `index` has finished with wait `status`.
typedef boost::function<void(unsigned, int)> StatusHandler;

constexpr std::size_t kReadChunk = 1024;

template <class F>
struct Channel {
    int fd = FD_UNSET;  // FD_* code or real descriptor
    F handler;          // may be empty: output is then read and dropped

    Channel() = default;
    Channel(int fd_, const F& handler_) : fd(fd_), handler(handler_) {}
    explicit Channel(int fd_) : fd(fd_) {}
};

typedef Channel<OutputReceiver> OutputChannel;
typedef Channel<InputProvider> InputChannel;

// Settings a pipeline passes down to members that leave them unset.
struct CommonFlags {
    std::string cwd;                       // empty: unchanged
    const char* const* envp = nullptr;     // not owned; null: inherited
    bool closeFds = false;                 // close descriptors 3 and up
    PreExecHook preExec;                   // runs in the child just before exec
    OutputChannel stderrChannel;
    StatusHandler statusHandler;
};

struct PipeProcessFlags : CommonFlags {
    std::string executable;  // empty: the first element of args
};

// One pipeline member: program, then up to nine arguments, stored up to the
// first empty one.
template <class Flags>
struct Parameters : Flags {
    std::vector<std::string> args;

    explicit Parameters(const std::string& program, const std::string& a1 = std::string(),
                        const std::string& a2 = std::string(), const std::string& a3 = std::string(),
                        const std::string& a4 = std::string(), const std::string& a5 = std::string(),
                        const std::string& a6 = std::string(), const std::string& a7 = std::string(),
                        const std::string& a8 = std::string(), const std::string& a9 = std::string()) {
        args.reserve(10);
        args.push_back(program);
        for (const std::string* a : {&a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8, &a9}) {
            if (a->empty()) break;
            args.push_back(*a);
        }
    }
};

typedef Parameters<PipeProcessFlags> ProcessParameters;

struct PipeFlags : CommonFlags {
    InputChannel stdinChannel;    // the first member's stdin
    OutputChannel stdoutChannel;  // the last member's stdout
};

struct ProcessStatus {
    bool finished = false;
    int status = -1;  // raw wait status once known
};

// Reaps the members of a running pipeline from a SIGCHLD handler and wakes
// the I/O loop through a non-blocking control pipe. One may be installed at a
// time; while installed, it reaps every child of the process.
class ProcessSetCatcher {
public:
    ProcessSetCatcher() = default;
    ~ProcessSetCatcher() noexcept(false);
    ProcessSetCatcher(const ProcessSetCatcher&) = delete;
    ProcessSetCatcher& operator=(const ProcessSetCatcher&) = delete;

    void install();
    // Uninstalls; unless ignoreRunning, throws std::logic_error when a
    // watched child has not terminated (after uninstalling all the same).
    void remove(bool ignoreRunning);
    // Starts tracking pid. Call with SIGCHLD blocked.
    void watch(int pid);
    // The wait status stored for pid; std::out_of_range "no such pid".
    int status(int pid) const;
    // The whole entry for pid; std::out_of_range "no such pid".
    ProcessStatus entry(int pid) const;
    // Empties the control pipe; returns the bytes read. Keeps errno.
    std::size_t clear_control();
    // The read end to wait on.
    int controlFd() const noexcept { return control_.readEnd.get(); }

    static void childHandler(int signo, siginfo_t* info, void* context);

private:
    std::map<int, ProcessStatus> processes_;
    volatile sig_atomic_t terminated_ = 0;
    struct sigaction previous_ {};
    PipeOwner control_;
    bool installed_ = false;
};

class Pipe : public PipeFlags {
public:
    explicit Pipe(const ProcessParameters& first);
    virtual ~Pipe();

    // Launches every member, runs the I/O loop until all have finished and
    // returns the last member's raw wait status. Once per object.
    int run();

    std::vector<ProcessParameters> processes;  // in pipeline order
    std::vector<ProcessStatus> statuses;       // one per launched member
};

// Appends every chunk to out, which must outlive the receiver's use.
void collectOutput(std::string& out, const std::vector<char>& chunk);
OutputReceiver makeStringReceiver(std::string& out);

// Writes up to length bytes of data to a non-blocking fd, halving the length
// while the pipe is full; returns the count written. Any other failure, a
// full pipe at length 1 or length 0 throws SystemError "write".
std::size_t nonblock_write(int fd, const char* data, std::size_t length);

}  // namespace tavro::process
