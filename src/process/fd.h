// Small RAII owners for the process launcher: a descriptor that may be owned,
// the two ends of a pipe, and a scoped block of signals. They know nothing of
// processes. Contract: they return nothing to check; every failure throws
// tavro::SystemError naming the failed step.
#pragma once

#include <fcntl.h>
#include <signal.h>

namespace tavro::process {

// A descriptor to use, owned (closed by us) or merely referred to.
class FdOwner {
public:
    FdOwner() = default;
    // Closes an owned descriptor; a failed close throws SystemError "close"
    // unless an exception is already propagating (then errno is kept).
    ~FdOwner() noexcept(false);
    FdOwner(const FdOwner&) = delete;
    FdOwner& operator=(const FdOwner&) = delete;

    // Closes the current descriptor (if owned) and takes ownership of fd.
    void seize(int fd);
    // Closes the current descriptor (if owned) and refers to fd unowned.
    void use(int fd);
    // Closes an owned descriptor; both fields become -1 even when it fails.
    void close();
    // Gives up ownership without closing; returns the descriptor.
    int release() noexcept;

    int get() const noexcept { return fd_; }
    bool owned() const noexcept { return owned_ != -1; }
    explicit operator bool() const noexcept { return fd_ != -1; }

private:
    int owned_ = -1;  // closed by us; -1 or equal to fd_
    int fd_ = -1;     // the descriptor to use
};

// Both ends of one pipe, read end first.
struct PipeOwner {
    FdOwner readEnd;
    FdOwner writeEnd;

    // pipe2 with flags (close-on-exec by default so no other child inherits
    // an end by accident); failure throws SystemError(what).
    void create(const char* what, int flags = O_CLOEXEC);
    void close();
};

// Blocks signals for its lifetime; the mask before the first block() is
// restored by restore() or the destructor.
class SigBlocker {
public:
    SigBlocker() = default;
    ~SigBlocker() noexcept(false);
    SigBlocker(const SigBlocker&) = delete;
    SigBlocker& operator=(const SigBlocker&) = delete;

    void block(int signo);
    void restore();
    bool blocked() const noexcept { return blocked_; }
    // The mask in force before the first block(); valid while blocked().
    const sigset_t& savedMask() const noexcept { return saved_; }

private:
    sigset_t saved_{};
    bool blocked_ = false;
};

}  // namespace tavro::process
