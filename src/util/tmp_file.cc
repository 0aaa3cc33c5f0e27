// Temporary files renamed into place and file copies (see util/files.h).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "util/atomic_replace.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/lock.h"
#include "util/log.h"
#include "util/raii.h"
#include "util/unique_fd.h"

using tavro::ReplaceAttributes;
using tavro::ReplaceFailure;
using tavro::retryEintr;
using tavro::UniqueFd;

namespace {

// Size of the stack buffer each copy loop reads into; one read moves at most this many bytes.
constexpr size_t kCopyBlock = 4096;

// Releases a file_lock_t when it goes out of scope unless released by hand.
using LockPtr = tavro::COwner<file_lock_t, rm_lock>;

// Writes all of buf, continuing after partial writes. 0, or -1 with errno.
int writeAll(int fd, const char* buf, size_t len) {
    while (len > 0) {
        ssize_t n = retryEintr([&] { return ::write(fd, buf, len); });
        if (n < 0) return -1;
        // After a partial write the rest is sent next: writing 4096 bytes when write returns 1000
        // leaves 3096 for the next call.
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}


std::pair<std::string, int> createTemp(const std::string& prefix) {
    // mkostemp replaces the six X's in place, so tmpl ends as the real name, the prefix plus six
    // characters, the shape removeKilledTemporaries looks for.
    std::string tmpl = prefix + "XXXXXX";
    int fd = mkostemp(&tmpl[0], O_CLOEXEC);
    if (fd < 0) {
        // errno is taken before the message string is built, since that allocation could change
        // it.
        int saved = errno;
        throw tavro::SystemError("mkstemp() failed: " + tmpl, saved);
    }
    return {tmpl, fd};
}

}  // namespace

namespace tavro {

TmpFileBase::TmpFileBase(const std::pair<std::string, int>& created)
    : path_(created.first), buf_(created.second, std::ios::out, 2048) {}

TmpFile::TmpFile(const std::string& prefix, bool autoclean)
    : TmpFileBase(createTemp(prefix)), std::ostream(&buf_), autoclean(autoclean) {}

TmpFile::~TmpFile() {
    // An unlink failure is only printed, because a destructor must not throw; the file is removed
    // by name before its buffer is closed.
    if (autoclean && unlink(path_.c_str()) != 0) {
        int saved = errno;
        fprintf(stderr, "TmpFile autoclean failed: %s\n", strerror(saved));
    }
    if (buf_.is_open()) buf_.close();
}

void TmpFile::close() {
    if (!buf_.is_open()) return;
    // A failed close sets failbit, which commit sees through fail().
    if (!buf_.close()) setstate(std::ios::failbit);
}

void TmpFile::commit(const std::string& target) {
    // flush moves buffered text to the descriptor so that a write error shows in fail() before the
    // replacement starts.
    flush();
    if (fail() || !buf_.is_open()) throw SystemError("write " + path_, errno ? errno : EIO);
    const ReplaceFailure failure =
        replaceAtomically(fd(), path_, target, ReplaceAttributes::fromTarget, nullptr, [this] {
            // errno is cleared so a failed close reports its own code, or EIO when it set none;
            // false tells replaceAtomically the close failed.
            errno = 0;
            close();
            if (!fail()) return true;
            if (errno == 0) errno = EIO;
            return false;
        });
    // Renamed, or removed by the failed replacement: nothing left to clean.
    autoclean = false;
    if (failure) throw SystemError(std::string(failure.step) + " " + failure.path, failure.error);
}

AutocleanOFStream::AutocleanOFStream(const std::string& path)
    : std::ofstream(path, std::ios::out | std::ios::trunc), path_(path) {}

AutocleanOFStream::~AutocleanOFStream() {
    // errno is kept across unlink so an error being reported while the stream unwinds keeps its
    // code.
    if (!committed_) {
        int saved = errno;
        unlink(path_.c_str());
        errno = saved;
    }
    // Through the buffer: a failing close must not throw from a destructor
    // even when the stream has exceptions enabled.
    rdbuf()->close();
}

void AutocleanOFStream::commit(const std::string& target) {
    errno = 0;
    // The buffer is closed first so all data is written before the replacement; a stream that
    // already failed skips the close.
    bool written = !fail() && is_open() && rdbuf()->close() != nullptr;
    if (!written) throw SystemError("write " + path_, errno ? errno : EIO);
    // The closed file is reopened read-only to give replaceAtomically a descriptor; its callback
    // takes it with release so the result of close is seen.
    UniqueFd fd(retryEintr([&] { return ::open(path_.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd) throw SystemError("open " + path_);
    const ReplaceFailure failure =
        replaceAtomically(fd.get(), path_, target, ReplaceAttributes::fromTarget, nullptr,
                          [&fd] { return ::close(fd.release()) == 0; });
    // When failure.replaced is set the file was already renamed, so the destructor must not unlink
    // path_ even though a later step failed.
    committed_ = !failure || failure.replaced;
    if (failure) throw SystemError(std::string(failure.step) + " " + failure.path, failure.error);
}

void removeDeadWritersFiles(int dirFd, const std::function<long(const std::string&)>& writerOf) {
    // fdopendir takes the descriptor it is given and closing the listing closes it, so a duplicate
    // is listed and dirFd stays open for unlinkat.
    const int listingFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (listingFd < 0) return;
    const DirOwner listing(::fdopendir(listingFd));
    if (!listing) {
        ::close(listingFd);
        return;
    }
    std::vector<std::string> dead;
    while (const struct dirent* entry = ::readdir(listing.get())) {
        const long pid = writerOf(entry->d_name);
        // kill with signal 0 only probes: the file is removed only on ESRCH, so EPERM keeps it;
        // pids of 0 or less and this process's own are skipped, e.g. a name writerOf maps to 1234
        // goes only when process 1234 is gone.
        if (pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            dead.push_back(entry->d_name);
    }
    // Names are gathered first and removed after the listing, since readdir need not be stable
    // while entries vanish.
    for (const std::string& name : dead) ::unlinkat(dirFd, name.c_str(), 0);
}

void removeKilledTemporaries(const std::string& prefix) {
    const size_t slash = prefix.rfind('/');
    // "/var/x/data." gives dir "/var/x/" and stem "data.".
    const std::string dir = slash == std::string::npos ? "." : prefix.substr(0, slash + 1);
    const std::string stem = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    const DirOwner listing(::opendir(dir.c_str()));
    if (!listing) return;
    std::vector<std::string> killed;
    while (const struct dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        // Only names of stem plus exactly six alphanumerics match, e.g. "data.a1B2c3" but not
        // "data.a1B2c3.old".
        if (name.size() == stem.size() + 6 && name.compare(0, stem.size(), stem) == 0 &&
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(),
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
            killed.push_back(dir + name);
    }
    for (const std::string& path : killed) ::unlink(path.c_str());
}

}  // namespace tavro

int copy_file_atomic(const char* src, const char* dst, uid_t uid, gid_t gid, mode_t mode) {
    UniqueFd in(retryEintr([&] { return open(src, O_RDONLY | O_CLOEXEC); }));
    if (!in) messlog2(1, 0, "copy_file_atomic(%s -> %s): open failed", src, dst);
    return copy_fd_atomic(in.get(), src, dst, uid, gid, mode);
}

int copy_fd_atomic(int srcFd, const char* src, const char* dst, uid_t uid, gid_t gid, mode_t mode) {
    // The temporary file sits beside dst so the rename stays within one file system.
    std::string tmp = std::string(dst) + ".XXXXXX";
    UniqueFd out;
    // A failure removes the temporary file before the program ends, so no
    // half-written copy is left next to dst.
    auto fatal = [&](const char* what) {
        // errno is kept across reset and unlink so it still holds the failing call's code when
        // messlog2 runs.
        int saved = errno;
        if (out) {
            out.reset();
            unlink(tmp.c_str());
        }
        errno = saved;
        messlog2(1, 0, "copy_file_atomic(%s -> %s): %s", src, dst, what);
    };

    // mkostemp rewrites tmp in place, and that name is what fatal unlinks.
    out.reset(mkostemp(&tmp[0], O_CLOEXEC));
    if (!out) fatal("mkstemp failed");

    char buf[kCopyBlock];
    for (;;) {
        ssize_t n = retryEintr([&] { return read(srcFd, buf, sizeof buf); });
        if (n < 0) fatal("read failed");
        if (n == 0) break;
        if (writeAll(out.get(), buf, static_cast<size_t>(n)) != 0) fatal("write failed");
    }
    // Only owner, group and mode are filled; ReplaceAttributes::given applies them to the copy
    // instead of the target's.
    struct stat wanted {};
    wanted.st_uid = uid;
    wanted.st_gid = gid;
    wanted.st_mode = mode;
    const int outFd = out.get();
    const ReplaceFailure failure = replaceAtomically(outFd, tmp, dst, ReplaceAttributes::given, &wanted,
                                                     [&out] { return ::close(out.release()) == 0; });
    if (failure) {
        const std::string step = failure.step;
        // The data not reaching the disk is a failed flush.
        const char* what = step == "chown"   ? "chown failed"
                           : step == "chmod" ? "chmod failed"
                           : step == "rename" ? "rename failed"
                                              : "flush failed";
        messlog2(1, 0, "copy_file_atomic(%s -> %s): %s", src, dst, what);
    }
    return 0;
}

int copy_file(const char* src, const char* dst) {
    if (strcmp(src, dst) == 0) return 0;
    // The lock on dst is held for the whole copy; LockPtr releases it on each early return.
    LockPtr lock(mk_lock(dst, 1));
    if (!is_locked(lock.get())) {
        messlog2(0, 0, "Error occurred while locking the file %s\n", dst);
        return 1;
    }

    UniqueFd in(retryEintr([&] { return open(src, O_RDONLY | O_CLOEXEC); }));
    if (!in) {
        messlog2(0, 0, "Unable to open file %s: %s", src, strerror(errno));
        return 1;
    }
    struct stat st;
    if (fstat(in.get(), &st) != 0) {
        tavro_log(TAVRO_LOG_ERR, "Unable to get info for file '%s': %s", src, strerror(errno));
        return 1;
    }
    // "-" writes to standard output, which is neither opened nor closed here.
    const bool toStdout = strcmp(dst, "-") == 0;
    UniqueFd out;
    if (!toStdout) {
        out.reset(retryEintr([&] {
            // A newly created dst gets src's permission bits, reduced by the umask; an existing
            // dst keeps its mode and is truncated.
            return open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
        }));
        if (!out) {
            messlog2(0, 0, "Unable to open file %s: %s", dst, strerror(errno));
            return 1;
        }
    }
    const int outFd = toStdout ? STDOUT_FILENO : out.get();

    char buf[kCopyBlock];
    for (;;) {
        ssize_t n = retryEintr([&] { return read(in.get(), buf, sizeof buf); });
        if (n < 0) {
            messlog2(0, 0, "Error while copying file %s to %s: %s", src, dst, strerror(errno));
            return 1;
        }
        if (n == 0) break;
        if (writeAll(outFd, buf, static_cast<size_t>(n)) != 0) {
            messlog2(0, 0, "Unable to copy file %s to %s: %s\n", src, dst, strerror(errno));
            return 1;
        }
    }
    // Descriptors are taken with release so a failing close can be reported; out is closed before
    // in.
    if (!toStdout && ::close(out.release()) != 0) {
        messlog2(0, 0, "Unable to close file %s: %s\n", dst, strerror(errno));
        return 1;
    }
    if (::close(in.release()) != 0) {
        messlog2(0, 0, "Unable to close file %s: %s\n", src, strerror(errno));
        return 1;
    }
    // A failed unlock is only logged; the function still returns 0.
    if (rm_lock(lock.release()) != 0) messlog2(0, 0, "Error occurred while unlocking the file %s\n", dst);
    return 0;
}

