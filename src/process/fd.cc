/*
 * Implements the descriptor owner, pipe pair and signal blocker declared in fd.h. FdOwner keeps
 * two fields: owned_ is set only by seize, so use refers to a descriptor without ever closing it.
 * Each destructor checks std::uncaught_exceptions. During unwinding, a failed close or mask
 * restore is swallowed and errno is kept, instead of throwing a second exception.
 */
#include "process/fd.h"

#include <unistd.h>

#include <cerrno>
#include <exception>

#include "util/errors.h"

namespace tavro::process {

namespace {
// Linux frees the descriptor even when close reports EINTR, so a retry could
// only hit EBADF or, worse, a descriptor opened meanwhile: EINTR is success.
int closeOnce(int fd) {
    int r = ::close(fd);
    if (r == -1 && errno == EINTR) return 0;
    return r;
}
}  // namespace

FdOwner::~FdOwner() noexcept(false) {
    if (owned_ == -1) return;
    if (std::uncaught_exceptions() > 0) {
        int saved = errno;
        closeOnce(owned_);
        errno = saved;
        return;
    }
    close();
}

void FdOwner::close() {
    int fd = owned_;
    // Both fields are cleared before the close, so a throw still leaves the owner empty and a
    // repeated close does nothing.
    owned_ = -1;
    fd_ = -1;
    if (fd != -1 && closeOnce(fd) == -1) throw SystemError("close");
}

void FdOwner::seize(int fd) {
    close();
    owned_ = fd;
    fd_ = fd;
}

void FdOwner::use(int fd) {
    close();
    fd_ = fd;
}

int FdOwner::release() noexcept {
    // Returns fd_, so a descriptor that was only referred to is returned as well; nothing is
    // closed.
    int fd = fd_;
    owned_ = -1;
    fd_ = -1;
    return fd;
}

void PipeOwner::create(const char* what, int flags) {
    int fds[2];
    if (::pipe2(fds, flags) == -1) throw SystemError(what);
    // seize first closes whatever each end owned, then takes the new descriptor.
    readEnd.seize(fds[0]);
    writeEnd.seize(fds[1]);
}

void PipeOwner::close() {
    // Close both even if the first fails; report the first failure.
    try {
        readEnd.close();
    } catch (...) {
        int saved = errno;
        try {
            writeEnd.close();
        } catch (...) {
        }
        errno = saved;
        throw;
    }
    writeEnd.close();
}

SigBlocker::~SigBlocker() noexcept(false) {
    if (!blocked_) return;
    if (std::uncaught_exceptions() > 0) {
        int saved = errno;
        ::sigprocmask(SIG_SETMASK, &saved_, nullptr);
        blocked_ = false;
        errno = saved;
        return;
    }
    restore();
}

void SigBlocker::block(int signo) {
    sigset_t current;
    if (::sigprocmask(SIG_BLOCK, nullptr, &current) == -1) throw SystemError("get sigprocmask");
    if (::sigaddset(&current, signo) == -1) throw SystemError("sigaddset");
    sigset_t previous;
    if (::sigprocmask(SIG_SETMASK, &current, &previous) == -1) throw SystemError("set sigprocmask");
    // Only the first block saves the mask, so after several blocks restore still brings back the
    // mask from before any of them.
    if (!blocked_) saved_ = previous;
    blocked_ = true;
}

void SigBlocker::restore() {
    if (!blocked_) return;
    // Cleared before the call, so a failed restore is not tried again by the destructor.
    blocked_ = false;
    if (::sigprocmask(SIG_SETMASK, &saved_, nullptr) == -1) throw SystemError("restore sigprocmask");
}

}  // namespace tavro::process
