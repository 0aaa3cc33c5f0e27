// Storage-internal helpers: an owned descriptor closed on every way out and
// the EINTR retry every system call of this folder goes through.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tavro::mail::detail {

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
// being reported is not overwritten on the way out.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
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

}  // namespace tavro::mail::detail
