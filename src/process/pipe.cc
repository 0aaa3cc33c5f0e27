#include "process/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/bind/bind.hpp>
#include <boost/ref.hpp>
#include <cerrno>
#include <memory>
#include <stdexcept>

#include "util/errors.h"
#include "util/unique_fd.h"

namespace tavro::process {

namespace {

// The installed catcher; read by the SIGCHLD handler.
ProcessSetCatcher* volatile gInstalled = nullptr;

void setNonBlocking(int fd, const char* what) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) throw SystemError(what);
}

void inheritFlags(const CommonFlags& from, CommonFlags& to) {
    if (to.cwd.empty() && !from.cwd.empty()) to.cwd = from.cwd;
    if (!to.envp && from.envp) to.envp = from.envp;
    if (!to.closeFds && from.closeFds) to.closeFds = true;
    if (to.preExec.empty() && !from.preExec.empty()) to.preExec = from.preExec;
    if (to.stderrChannel.fd == FD_UNSET && from.stderrChannel.fd != FD_UNSET)
        to.stderrChannel = from.stderrChannel;
    if (to.statusHandler.empty() && !from.statusHandler.empty())
        to.statusHandler = from.statusHandler;
}

int unsetToInherit(int code) { return code == FD_UNSET ? FD_INHERIT : code; }

std::unique_ptr<ProcessLaunch> launchOne(const ProcessParameters& member, int stdinCode,
                                         int stdoutCode, const sigset_t& callerMask) {
    if (member.args.empty()) throw std::invalid_argument("a process without a program name");
    std::vector<const char*> argv;
    argv.reserve(member.args.size() + 1);
    for (const std::string& a : member.args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const std::string& path = member.executable.empty() ? member.args.front() : member.executable;
    bool searchPath = !(path.compare(0, 1, ".") == 0 || path.compare(0, 1, "/") == 0);

    // SIGCHLD is blocked while members are launched; the child gets the
    // caller's mask back so the program runs with ordinary signals.
    PreExecHook user = member.preExec;
    sigset_t mask = callerMask;
    PreExecHook hook = [mask, user]() {
        ::sigprocmask(SIG_SETMASK, &mask, nullptr);
        if (!user.empty()) user();
    };
    return std::make_unique<ProcessLaunch>(
        argv.data(), path.c_str(), member.cwd.empty() ? nullptr : member.cwd.c_str(), member.envp,
        member.closeFds, searchPath, false, hook, stdinCode, stdoutCode,
        unsetToInherit(member.stderrChannel.fd));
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

}  // namespace

// --- ProcessSetCatcher -----------------------------------------------------

ProcessSetCatcher::~ProcessSetCatcher() noexcept(false) {
    if (std::uncaught_exceptions() > 0) {
        try {
            remove(true);
        } catch (...) {
        }
        return;
    }
    remove(false);
}

void ProcessSetCatcher::install() {
    if (gInstalled) throw std::logic_error("ProcessSetCatcher instance has been installed already");
    control_.create("process set catcher control pipe");
    setNonBlocking(control_.readEnd.get(), "control pipe fcntl");
    setNonBlocking(control_.writeEnd.get(), "control pipe fcntl");

    struct sigaction sa = {};
    sa.sa_sigaction = &ProcessSetCatcher::childHandler;
    // SA_RESTART: a receiver or provider doing its own I/O while a member
    // exits should not see EINTR; poll itself still wakes.
    sa.sa_flags = SA_NOCLDSTOP | SA_SIGINFO | SA_RESTART;
    if (::sigprocmask(SIG_BLOCK, nullptr, &sa.sa_mask) == -1) throw SystemError("get sigprocmask");
    processes_.clear();
    terminated_ = 0;
    if (::sigaction(SIGCHLD, &sa, &previous_) == -1) {
        int saved = errno;
        control_.close();
        throw SystemError("sigaction", saved);
    }
    installed_ = true;
    gInstalled = this;
}

void ProcessSetCatcher::remove(bool ignoreRunning) {
    if (!installed_) return;
    bool running = static_cast<std::size_t>(terminated_) < processes_.size();
    // Detach the handler first so it never sees the map or pipe half torn
    // down, and always uninstall before reporting running children.
    gInstalled = nullptr;
    installed_ = false;
    int restoreErr = ::sigaction(SIGCHLD, &previous_, nullptr) == -1 ? errno : 0;
    int saved = errno;
    try {
        control_.close();
    } catch (const SystemError&) {
    }
    errno = saved;
    processes_.clear();
    terminated_ = 0;
    if (restoreErr) throw SystemError("restore sigaction", restoreErr);
    if (running && !ignoreRunning)
        throw std::logic_error("there're some child processes still running");
}

void ProcessSetCatcher::watch(int pid) { processes_[pid] = ProcessStatus(); }

ProcessStatus ProcessSetCatcher::entry(int pid) const {
    auto it = processes_.find(pid);
    if (it == processes_.end()) throw std::out_of_range("no such pid");
    return it->second;
}

int ProcessSetCatcher::status(int pid) const { return entry(pid).status; }

std::size_t ProcessSetCatcher::clear_control() {
    int saved = errno;
    std::size_t count = 0;
    char byte;
    for (;;) {
        ssize_t n = ::read(control_.readEnd.get(), &byte, 1);
        if (n == 1) {
            ++count;
            continue;
        }
        if (n == -1 && errno == EINTR) continue;
        break;
    }
    errno = saved;
    return count;
}

void ProcessSetCatcher::childHandler(int, siginfo_t*, void*) {
    int saved = errno;
    ProcessSetCatcher* self = gInstalled;
    if (self) {
        for (;;) {
            int status = 0;
            pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid == -1 && errno == EINTR) continue;
            if (pid <= 0) break;
            auto it = self->processes_.find(pid);
            if (it == self->processes_.end()) continue;
            it->second.status = status;
            it->second.finished = true;
            if (WIFEXITED(status) || WIFSIGNALED(status)) {
                self->terminated_ = self->terminated_ + 1;
                char t = 't';
                ssize_t ignored = ::write(self->control_.writeEnd.get(), &t, 1);  // full: fine
                (void)ignored;
            }
        }
    }
    errno = saved;
}

// --- Pipe ------------------------------------------------------------------

Pipe::Pipe(const ProcessParameters& first) { processes.push_back(first); }

Pipe::~Pipe() = default;

namespace {

// One run of a pipeline: the members launched, their input fed, their
// output collected and their statuses gathered until all have finished.
class PipeRun {
public:
    explicit PipeRun(Pipe& pipe)
        : pipe_(pipe),
          count_(pipe.processes.size()),
          stdinCode_(unsetToInherit(pipe.stdinChannel.fd)),
          stdoutCode_(unsetToInherit(pipe.stdoutChannel.fd)),
          counted_(count_, false) {}

    int run() {
        launchAll();
        prepareInput();
        prepareSources();
        while (finished_ < count_) pollOnce();
        drainOutput();
        const int result = pipe_.statuses.back().status;
        for (auto& l : launches_) l->closeAll();
        catcher_.remove(false);
        return result;
    }

private:
    void launchAll() {
        blocker_.block(SIGCHLD);
        catcher_.install();
        launches_.reserve(count_);
        for (std::size_t i = 0; i < count_; ++i) {
            int in = i == 0 ? stdinCode_ : launches_[i - 1]->stdoutEnd.get();
            int out = i + 1 == count_ ? stdoutCode_ : FD_PIPE;
            launches_.push_back(launchOne(pipe_.processes[i], in, out, blocker_.savedMask()));
            if (i > 0) launches_[i - 1]->stdoutEnd.close();
            launches_.back()->waitExec();
            catcher_.watch(launches_.back()->pid);
            pipe_.statuses.push_back(ProcessStatus());
        }
        blocker_.restore();
    }

    void prepareInput() {
        stdinEnd_ = &launches_.front()->stdinEnd;
        if (stdinCode_ != FD_PIPE) return;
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
        if (stdoutCode_ == FD_PIPE) registerSource(launches_.back()->stdoutEnd, pipe_.stdoutChannel.handler);
        for (std::size_t i = 0; i < count_; ++i)
            if (pipe_.processes[i].stderrChannel.fd == FD_PIPE)
                registerSource(launches_[i]->stderrEnd, pipe_.processes[i].stderrChannel.handler);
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

    // One wait for any of: a member finished, the input can take more, an
    // output has data.
    void pollOnce() {
        if (inputActive_) refillInput();
        fds_.clear();
        polled_.clear();
        fds_.push_back(pollfd{catcher_.controlFd(), POLLIN, 0});
        bool pollInput = inputActive_ && inputOffset_ < input_.size();
        if (pollInput) fds_.push_back(pollfd{stdinEnd_->get(), POLLOUT, 0});
        for (OutputSource& source : sources_) {
            if (!*source.end) continue;
            fds_.push_back(pollfd{source.end->get(), POLLIN, 0});
            polled_.push_back(&source);
        }
        const std::size_t firstSource = pollInput ? 2 : 1;
        int ready = retryEintr([&] { return ::poll(fds_.data(), fds_.size(), -1); });
        if (ready == -1) throw SystemError("poll");
        if (ready == 0) return;
        for (const pollfd& p : fds_)
            if (p.revents & POLLNVAL) throw SystemError("poll", EBADF);

        if ((fds_[0].revents & POLLIN) && collectStatuses()) pollInput = false;
        if (pollInput && (fds_[1].revents & (POLLOUT | POLLERR | POLLHUP))) feedInput();
        for (std::size_t k = 0; k < polled_.size(); ++k)
            if (fds_[firstSource + k].revents & (POLLIN | POLLHUP | POLLERR)) readOnce(*polled_[k], chunk_);
    }

    // The statuses the catcher recorded; true when the input was ended
    // because the first member finished.
    bool collectStatuses() {
        catcher_.clear_control();
        std::vector<ProcessStatus> seen(count_);
        {
            SigBlocker quiet;  // the handler writes these entries
            quiet.block(SIGCHLD);
            for (std::size_t i = 0; i < count_; ++i)
                if (!counted_[i]) seen[i] = catcher_.entry(launches_[i]->pid);
            quiet.restore();
        }
        bool inputEnded = false;
        for (std::size_t i = 0; i < count_; ++i) {
            if (counted_[i] || !seen[i].finished) continue;
            pipe_.statuses[i] = ProcessStatus{true, seen[i].status};
            if (!WIFEXITED(seen[i].status) && !WIFSIGNALED(seen[i].status)) continue;
            counted_[i] = true;
            ++finished_;
            if (!pipe_.processes[i].statusHandler.empty())
                pipe_.processes[i].statusHandler(static_cast<unsigned>(i), seen[i].status);
            if (i == 0 && inputActive_) {
                endInput();
                inputEnded = true;
            }
        }
        return inputEnded;
    }

    void feedInput() {
        std::size_t written = 0;
        if (!writeInput(stdinEnd_->get(), input_.data() + inputOffset_, input_.size() - inputOffset_, written) ||
            written == 0)
            endInput();
        else
            inputOffset_ += written;
    }

    // Output written just before an exit is still in the pipes; a daemon a
    // member left behind may hold them open, so stop at "would block".
    void drainOutput() {
        for (OutputSource& source : sources_) {
            if (!*source.end) continue;
            while (readOnce(source, chunk_)) {
            }
            closeQuietly(*source.end);
        }
    }

    Pipe& pipe_;
    const std::size_t count_;
    const int stdinCode_;
    const int stdoutCode_;
    // Destroyed in reverse: launches close their ends, then the catcher goes,
    // then the mask comes back (if run fails half way).
    SigBlocker blocker_;
    ProcessSetCatcher catcher_;
    std::vector<std::unique_ptr<ProcessLaunch>> launches_;
    // Input state: the first member's stdin, the buffer, how much of it is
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
    std::vector<bool> counted_;          // members whose end was counted
    std::size_t finished_ = 0;
};

}  // namespace

int Pipe::run() {
    if (!statuses.empty()) throw std::logic_error("the pipe has been launched already");
    if (processes.empty()) throw std::logic_error("No processes to launch were assigned so far");
    for (ProcessParameters& member : processes) inheritFlags(*this, member);
    return PipeRun(*this).run();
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
