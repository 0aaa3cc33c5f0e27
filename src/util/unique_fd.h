// UniqueFd owns one file descriptor and closes it on every way out; retryEintr
// repeats a system call that a signal interrupted. Nothing here throws.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tavro {

// Calls f until it fails with anything but EINTR; returns its last result.
template <class F>
auto retryEintr(F f) -> decltype(f()) {
    decltype(f()) r;
    do {
        r = f();
    } while (r == -1 && errno == EINTR);
    return r;
}

// Owns one descriptor (or none, -1). Closing keeps errno, so a failure
// being reported is not overwritten on the way out. A caller that needs the
// result of close takes the descriptor with release() and closes it itself.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the current descriptor, if any, and takes fd.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);  // not retried: Linux releases the descriptor even on EINTR
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace tavro
