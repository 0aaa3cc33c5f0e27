#include "util/lock.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "util/errors.h"
#include "util/log.h"
#include "util/unique_fd.h"

namespace {

constexpr int kMd5HexLen = 32;

// Lock files are root's and 0600: one any user could open, any user could
// hold flock on, and stall every change of the panel.
constexpr mode_t kLockFileMode = 0600;

// Says why a lock file cannot be used, with errno set for the caller.
int refuse(const std::string& path, const char* why, int error) {
    messlog2(0, 0, "Unable to open file \"%s\": %s.", path.c_str(), why);
    errno = error;
    return -1;
}

// The same for the system error in errno.
int failed(const std::string& path) {
    const int error = errno;
    return refuse(path, strerror(error), error);
}

// The directory that holds path, opened without following a link in its
// last component and checked: a directory that only root can change, so
// nobody else can make, swap or pre-make a lock file in it. A descriptor,
// or -1 with the reason reported.
int openLockDirectory(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    tavro::UniqueFd fd(tavro::retryEintr(
        [&] { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) return failed(dir);
    if (st.st_uid != 0) return refuse(dir, "lock directory not owned by root, not used", EPERM);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return refuse(dir, "lock directory writable by others than root, not used", EPERM);
    return fd.release();
}

// Opens (creating it 0600) the lock file at path: a descriptor, or -1 with
// the reason reported. A regular file of root's whose mode is another is
// corrected through the descriptor; one of another owner is never used.
int openLockFile(const std::string& path) {
    tavro::UniqueFd dir(openLockDirectory(path));
    if (!dir) return -1;
    const std::size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // Never through a link and never truncated: as root, either would let
    // whoever can write the lock directory have another file clobbered.
    tavro::UniqueFd fd(tavro::retryEintr([&] {
        return openat(dir.get(), base.c_str(), O_CREAT | O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      kLockFileMode);
    }));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) return failed(path);
    if (!S_ISREG(st.st_mode)) return refuse(path, strerror(EINVAL), EINVAL);
    if (st.st_uid != 0) return refuse(path, "lock file not owned by root, not used", EPERM);
    if ((st.st_mode & 07777) != kLockFileMode && fchmod(fd.get(), kLockFileMode) != 0) return failed(path);
    return fd.release();
}

// Shared by the blocking and non-blocking forms.
file_lock_t* takeLock(const char* name, int hashed, int how) {
    file_lock_t* lock = new (std::nothrow) file_lock_t;
    if (!lock) return nullptr;
    lock->fd = -1;
    try {
        lock->path = hashed ? mk_flock_path(name) : std::string(name ? name : "");
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return lock;
    }
    if (lock->path.empty()) {
        errno = EINVAL;
        return lock;
    }

    int fd = openLockFile(lock->path);
    if (fd < 0) return lock;
    // Started with a standard descriptor closed, open() hands that slot out:
    // descriptor 0 would read as "held elsewhere" (and never be released),
    // 1 or 2 would take the program's output. Keep lock files above them.
    if (fd <= STDERR_FILENO) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        int saved = errno;
        close(fd);
        if (moved < 0) {
            messlog2(0, 0, "Unable to open file \"%s\": %s.", lock->path.c_str(), strerror(saved));
            errno = saved;
            return lock;
        }
        fd = moved;
    }

    if (tavro::retryEintr([&] { return flock(fd, how); }) < 0) {
        int saved = errno;
        close(fd);
        // 0 tells the caller someone else holds it, as opposed to a failure.
        lock->fd = (saved == EWOULDBLOCK) ? 0 : -1;
        errno = saved;
        return lock;
    }
    lock->fd = fd;
    return lock;
}

}  // namespace

char* get_md5sum(const char* prefix, const char* text, char* out) {
    out[0] = '\0';
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
    if (ok && prefix && *prefix) ok = EVP_DigestUpdate(ctx.get(), prefix, strlen(prefix)) == 1;
    if (ok && text && *text) ok = EVP_DigestUpdate(ctx.get(), text, strlen(text)) == 1;
    if (ok) ok = EVP_DigestFinal_ex(ctx.get(), digest, &len) == 1 && len * 2 == kMd5HexLen;
    if (!ok) return nullptr;
    static const char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < len; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0x0f];
    }
    out[kMd5HexLen] = '\0';
    return out;
}

std::string mk_flock_path(const char* name) {
    char sum[kMd5HexLen + 1];
    if (!get_md5sum(nullptr, name, sum)) return std::string();
    return std::string(kLockDir) + "/" + sum;
}

file_lock_t* mk_lock(const char* name, int hashed) {
    return takeLock(name, hashed, LOCK_EX);
}

file_lock_t* mk_nonblock_lock(const char* name, int hashed) {
    return takeLock(name, hashed, LOCK_EX | LOCK_NB);
}

bool is_locked(const file_lock_t* lock) {
    return lock && lock->fd > 0;
}

int rm_lock(file_lock_t* lock) {
    if (!lock) return -1;
    int result = 0;
    // close is not retried on EINTR: Linux has released the descriptor
    // already, and a retry could close one opened meanwhile.
    if (lock->fd > 0 && close(lock->fd) != 0) {
        int saved = errno;
        messlog2(0, 0, "An error occured during closing '%s' file: %s\n", lock->path.c_str(),
                 strerror(saved));
        result = -1;
    }
    delete lock;
    return result;
}

int free_lock(file_lock_t* lock) {
    return rm_lock(lock);
}

namespace tavro {

MKLock::MKLock(const std::string& name, FilenameFlag filename, BlockFlag block) {
    errno = 0;
    int hashed = filename == HashedName ? 1 : 0;
    lock_.reset(block == Blocking ? mk_lock(name.c_str(), hashed)
                                  : mk_nonblock_lock(name.c_str(), hashed));
    if (!lock_) throw SystemError("lock() failed", ENOMEM);
    if (lock_->fd < 0) throw SystemError("lock() failed", errno);
    if (lock_->fd == 0) throw std::runtime_error("lock(" + name + ") failed: file is already locked");
}

const std::string& MKLock::path() const {
    static const std::string none;
    return lock_ ? lock_->path : none;
}

void MKLock::unlock() {
    lock_.reset();
}

}  // namespace tavro
