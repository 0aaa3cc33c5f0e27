#include "process/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/bind/bind.hpp>
#include <boost/ref.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "util/errors.h"
#include "util/unique_fd.h"

namespace tavro::process {

namespace {

void setNonBlocking(int fd, const char* what) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) throw SystemError(what);
}

int unsetToInherit(int code) { return code == FD_UNSET ? FD_INHERIT : code; }

// Starts the program and waits for its exec; a child that failed before
// exec is reaped before its failure is thrown.
std::unique_ptr<ProcessLaunch> launch(const ProcessParameters& program, const Pipe& pipe) {
    if (program.args.empty()) throw std::invalid_argument("a process without a program name");
    std::vector<const char*> argv;
    argv.reserve(program.args.size() + 1);
    for (const std::string& a : program.args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const std::string& path = program.executable.empty() ? program.args.front() : program.executable;
    bool searchPath = !(path.compare(0, 1, ".") == 0 || path.compare(0, 1, "/") == 0);
    auto child = std::make_unique<ProcessLaunch>(
        argv.data(), path.c_str(), program.cwd.empty() ? nullptr : program.cwd.c_str(), program.envp,
        program.closeFds, searchPath, pipe.timeLimit > 0, PreExecHook(), unsetToInherit(pipe.stdinChannel.fd),
        unsetToInherit(pipe.stdoutChannel.fd), unsetToInherit(pipe.stderrChannel.fd));
    try {
        child->waitExec();
    } catch (...) {
        ::waitpid(child->pid, nullptr, 0);
        throw;
    }
    return child;
}

// A descriptor that becomes readable when the child has ended.
int openPidFd(int pid) {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd == -1) throw SystemError("pidfd_open");
    return static_cast<int>(fd);
}

// One registered output descriptor and where its data goes.
struct OutputSource {
    FdOwner* end;
    OutputReceiver receiver;
};

// Reads once; returns whether more may follow right away.
bool readOnce(OutputSource& src, std::vector<char>& chunk) {
    char buf[kReadChunk];
    ssize_t n = retryEintr([&] { return ::read(src.end->get(), buf, sizeof buf); });
    if (n == -1) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        throw SystemError("read");
    }
    if (n == 0) {
        src.end->close();
        return false;
    }
    chunk.assign(buf, buf + n);
    if (!src.receiver.empty()) src.receiver(chunk);
    return true;
}

// Writes to a child's stdin without letting a reader that has gone kill us
// with SIGPIPE; returns false when the reader has gone (EPIPE).
bool writeInput(int fd, const char* data, std::size_t length, std::size_t& written) {
    sigset_t pending;
    bool wasPending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    SigBlocker block;
    block.block(SIGPIPE);
    try {
        written = nonblock_write(fd, data, length);
        return true;
    } catch (const SystemError& e) {
        if (e.code() != EPIPE) throw;
    }
    if (!wasPending) {
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        struct timespec zero = {0, 0};
        retryEintr([&] { return ::sigtimedwait(&pipeSet, nullptr, &zero); });
    }
    written = 0;
    return false;
}

void closeQuietly(FdOwner& end) {
    int saved = errno;
    try {
        end.close();
    } catch (const SystemError&) {
    }
    errno = saved;
}

typedef std::chrono::steady_clock Clock;

// One run: the program launched, its input fed and its output collected
// until it has ended or its time has run out.
class PipeRun {
public:
    explicit PipeRun(Pipe& pipe) : pipe_(pipe) {}

    int run(bool& timedOut) {
        child_ = launch(pipe_.process, pipe_);
        ended_.seize(openPidFd(child_->pid));
        if (pipe_.timeLimit > 0) deadline_ = Clock::now() + std::chrono::seconds(pipe_.timeLimit);
        prepareInput();
        prepareSources();
        while (!exited_ && !timedOut_) pollOnce();
        if (timedOut_) {
            // The session's process group: whatever the program started.
            ::kill(-child_->pid, SIGKILL);
            ::kill(child_->pid, SIGKILL);
        }
        const int status = child_->waitExit();
        drainOutput();
        child_->closeAll();
        ended_.close();
        timedOut = timedOut_;
        return status;
    }

private:
    void prepareInput() {
        stdinEnd_ = &child_->stdinEnd;
        if (unsetToInherit(pipe_.stdinChannel.fd) != FD_PIPE) return;
        if (!pipe_.stdinChannel.handler.empty()) {
            setNonBlocking(stdinEnd_->get(), "fcntl");
            inputActive_ = true;
            moreInput_ = true;
        } else {
            stdinEnd_->close();
        }
    }

    void prepareSources() {
        auto registerSource = [&](FdOwner& end, const OutputReceiver& receiver) {
            setNonBlocking(end.get(), "fcntl");
            sources_.push_back(OutputSource{&end, receiver});
        };
        if (pipe_.stdoutChannel.fd == FD_PIPE) registerSource(child_->stdoutEnd, pipe_.stdoutChannel.handler);
        if (pipe_.stderrChannel.fd == FD_PIPE) registerSource(child_->stderrEnd, pipe_.stderrChannel.handler);
    }

    void endInput() {
        closeQuietly(*stdinEnd_);
        inputActive_ = false;
    }

    // A provider that answers "more" with nothing is asked again at once:
    // nothing else would wake the loop if the child waits.
    void refillInput() {
        while (inputOffset_ == input_.size() && moreInput_) {
            input_.clear();
            moreInput_ = pipe_.stdinChannel.handler(input_);
            inputOffset_ = 0;
        }
        if (inputOffset_ == input_.size()) endInput();
    }

    // Milliseconds poll may wait: -1 without a limit.
    int pollTimeout() const {
        if (pipe_.timeLimit == 0) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(left);
    }

    // One wait for any of: the program ended, the input can take more, an
    // output has data, the time ran out.
    void pollOnce() {
        if (inputActive_) refillInput();
        fds_.clear();
        polled_.clear();
        fds_.push_back(pollfd{ended_.get(), POLLIN, 0});
        bool pollInput = inputActive_ && inputOffset_ < input_.size();
        if (pollInput) fds_.push_back(pollfd{stdinEnd_->get(), POLLOUT, 0});
        for (OutputSource& source : sources_) {
            if (!*source.end) continue;
            fds_.push_back(pollfd{source.end->get(), POLLIN, 0});
            polled_.push_back(&source);
        }
        const std::size_t firstSource = pollInput ? 2 : 1;
        int ready = retryEintr([&] { return ::poll(fds_.data(), fds_.size(), pollTimeout()); });
        if (ready == -1) throw SystemError("poll");
        if (ready == 0) {
            timedOut_ = pipe_.timeLimit > 0 && Clock::now() >= deadline_;
            return;
        }
        for (const pollfd& p : fds_)
            if (p.revents & POLLNVAL) throw SystemError("poll", EBADF);

        if (fds_[0].revents & POLLIN) {
            exited_ = true;
            if (inputActive_) endInput();
            pollInput = false;
        }
        if (pollInput && (fds_[1].revents & (POLLOUT | POLLERR | POLLHUP))) feedInput();
        for (std::size_t k = 0; k < polled_.size(); ++k)
            if (fds_[firstSource + k].revents & (POLLIN | POLLHUP | POLLERR)) readOnce(*polled_[k], chunk_);
    }

    void feedInput() {
        std::size_t written = 0;
        if (!writeInput(stdinEnd_->get(), input_.data() + inputOffset_, input_.size() - inputOffset_, written) ||
            written == 0)
            endInput();
        else
            inputOffset_ += written;
    }

    // Output written just before an exit is still in the pipes; a daemon the
    // program left behind may hold them open, so stop at "would block".
    void drainOutput() {
        for (OutputSource& source : sources_) {
            if (!*source.end) continue;
            while (readOnce(source, chunk_)) {
            }
            closeQuietly(*source.end);
        }
    }

    Pipe& pipe_;
    std::unique_ptr<ProcessLaunch> child_;
    FdOwner ended_;  // the child's pidfd
    Clock::time_point deadline_;
    bool exited_ = false;
    bool timedOut_ = false;
    // Input state: the child's stdin, the buffer, how much of it is
    // written, whether more follows.
    FdOwner* stdinEnd_ = nullptr;
    std::vector<char> input_;
    std::size_t inputOffset_ = 0;
    bool inputActive_ = false;
    bool moreInput_ = false;
    std::vector<OutputSource> sources_;
    std::vector<char> chunk_;
    std::vector<pollfd> fds_;
    std::vector<OutputSource*> polled_;  // sources in fds_ order after the fixed slots
};

}  // namespace

ProcessParameters::ProcessParameters(const std::string& program, const std::string& a1, const std::string& a2,
                                     const std::string& a3, const std::string& a4, const std::string& a5,
                                     const std::string& a6, const std::string& a7, const std::string& a8,
                                     const std::string& a9) {
    args.reserve(10);
    args.push_back(program);
    for (const std::string* a : {&a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8, &a9}) {
        if (a->empty()) break;
        args.push_back(*a);
    }
}

int Pipe::run() {
    if (launched_) throw std::logic_error("the pipe has been launched already");
    launched_ = true;
    return PipeRun(*this).run(timedOut_);
}

// --- helpers ---------------------------------------------------------------

void collectOutput(std::string& out, const std::vector<char>& chunk) {
    out.append(chunk.begin(), chunk.end());
}

OutputReceiver makeStringReceiver(std::string& out) {
    return boost::bind(&collectOutput, boost::ref(out), boost::placeholders::_1);
}

std::size_t nonblock_write(int fd, const char* data, std::size_t length) {
    int saved = errno;
    if (length == 0) throw SystemError("write", EINVAL);
    for (;;) {
        ssize_t n = ::write(fd, data, length);
        if (n >= 0) {
            errno = saved;
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && length >= 2) {
            length /= 2;
            continue;
        }
        throw SystemError("write");
    }
}

}  // namespace tavro::process
