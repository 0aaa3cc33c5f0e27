#include "storage/maildirpp.h"

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "util/dir_sync.h"
#include "util/files.h"
#include "util/log.h"
#include "util/system.h"
#include "util/unique_fd.h"
#include "util/raii.h"

using tavro::UniqueFd;
using tavro::retryEintr;

namespace {

constexpr size_t kPathMax = 4096;
// A maildirsize this large is not worth adding up; the Maildir is scanned.
constexpr size_t kMaxMaildirSizeFile = 5120;
constexpr int kCreateAttempts = 5;
constexpr unsigned kAttemptPauseSeconds = 2;
// A count that raced with a delivery is dated this far back, so a reader
// that treats a maildirsize older than 15 minutes as stale recounts.
constexpr time_t kStaleBackdate = 960;
constexpr const char* kTrashFolder = ".Trash";

struct Usage {
    long long bytes = 0;
    unsigned long long messages = 0;
    timespec latest{0, 0};  // newest mtime among the counted new/cur folders
};

bool later(const timespec& a, const timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

using DirHandle = tavro::DirOwner;

// A fresh listing of the directory at (at, name); null with errno set.
DirHandle openListing(int at, const char* name) {
    int fd = retryEintr([&] { return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return nullptr;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        tavro::ErrnoSaver keep;
        ::close(fd);
    }
    return DirHandle(d);
}

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The size a delivery agent wrote into a message name: the digits after a
// ",S=" that end the name or are followed by ":". A later ",S=" is tried
// when an earlier one does not qualify.
bool sizeFromName(const char* name, long long* size) {
    for (const char* p = std::strstr(name, ",S="); p; p = std::strstr(p + 1, ",S=")) {
        const char* d = p + 3;
        unsigned long long value = 0;
        bool overflow = false;
        const char* q = d;
        for (; *q >= '0' && *q <= '9'; ++q) {
            if (value > (static_cast<unsigned long long>(LLONG_MAX) - (*q - '0')) / 10) overflow = true;
            else value = value * 10 + static_cast<unsigned>(*q - '0');
        }
        if (q == d || overflow || (*q != '\0' && *q != ':')) continue;
        *size = static_cast<long long>(value);
        return true;
    }
    return false;
}

// A sum that would overflow stays at the largest value instead: the mailbox
// is then simply over any quota.
void addBytes(Usage& u, long long bytes) {
    if (__builtin_add_overflow(u.bytes, bytes, &u.bytes)) u.bytes = LLONG_MAX;
    ++u.messages;
}

// Adds the messages of folder/sub (folder "." for the Maildir itself). A
// directory that cannot be examined counts as empty. false on failure.
bool countMessages(int folderFd, const char* folder, const char* sub, Usage& u) {
    DirHandle dir = openListing(folderFd, sub);
    if (!dir) return true;
    struct stat st;
    if (::fstat(::dirfd(dir.get()), &st) != 0) return true;
    if (later(st.st_mtim, u.latest)) u.latest = st.st_mtim;
    size_t prefix = std::strlen(folder) + 1 + std::strlen(sub) + 1;
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(dir.get());
        if (!e) return errno == 0;
        if (isDotOrDotDot(e->d_name)) continue;
        if (prefix + std::strlen(e->d_name) >= kPathMax) {
            errno = ENAMETOOLONG;
            return false;
        }
        long long size, sum;
        // A size in the name that would overflow the sum is not believed:
        // the file's own size is counted instead.
        if (!sizeFromName(e->d_name, &size) || __builtin_add_overflow(u.bytes, size, &sum)) {
            struct stat m;
            if (::fstatat(::dirfd(dir.get()), e->d_name, &m, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;  // delivered elsewhere or expunged meanwhile
                return false;
            }
            size = m.st_size;
        }
        addBytes(u, size);
    }
}

bool isFolderEntry(int dirFd, const struct dirent* e) {
    if (e->d_type == DT_DIR) return true;
    if (e->d_type != DT_UNKNOWN) return false;
    // Some file systems do not report types in the listing.
    struct stat st;
    return ::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Counts the Maildir's own new and cur and those of every folder except
// ".Trash". "." is the Maildir itself, already counted.
bool scanMaildir(int mdFd, Usage& u) {
    if (!countMessages(mdFd, ".", "new", u) || !countMessages(mdFd, ".", "cur", u)) return false;
    DirHandle dir = openListing(mdFd, ".");
    if (!dir) return false;
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(dir.get());
        if (!e) return errno == 0;
        const char* name = e->d_name;
        if (name[0] != '.' || isDotOrDotDot(name) || std::strcmp(name, kTrashFolder) == 0) continue;
        if (!isFolderEntry(::dirfd(dir.get()), e)) continue;
        UniqueFd folder(
            retryEintr([&] { return ::openat(mdFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
        if (!folder) continue;  // gone meanwhile: nothing to count
        if (!countMessages(folder.get(), name, "new", u) || !countMessages(folder.get(), name, "cur", u))
            return false;
    }
}

// Parses one usage line: a signed byte delta, white space, a positive
// message count, nothing more. The extreme values are what a saturated
// conversion gives, so they are refused as well.
bool parseUsageLine(const char* p, const char* end, long long* bytes, unsigned long long* count) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
    while (p < end && isSpace(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    const char* digits = p;
    unsigned long long magnitude = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        if (magnitude > (ULLONG_MAX - (*p - '0')) / 10) return false;
        magnitude = magnitude * 10 + static_cast<unsigned>(*p - '0');
    }
    if (p == digits) return false;
    if (negative ? magnitude >= static_cast<unsigned long long>(LLONG_MAX) + 1
                 : magnitude >= static_cast<unsigned long long>(LLONG_MAX))
        return false;
    *bytes = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    if (p == end || !isSpace(*p)) return false;
    while (p < end && isSpace(*p)) ++p;
    digits = p;
    unsigned long long n = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        if (n > (ULLONG_MAX - (*p - '0')) / 10) return false;
        n = n * 10 + static_cast<unsigned>(*p - '0');
    }
    if (p == digits || p != end || n == 0 || n == ULLONG_MAX) return false;
    *count = n;
    return true;
}

// The usage summed from maildirsize; false when the file cannot be used.
bool readMaildirSize(int mdFd, Usage& u) {
    // Never block on, or read through, something planted in place of the file.
    UniqueFd fd(retryEintr([&] {
        return ::openat(mdFd, kMaildirSizeFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    if (!fd) return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char buf[kMaxMaildirSizeFile];
    size_t len = 0;
    while (len < sizeof buf) {
        ssize_t n = retryEintr([&] { return ::read(fd.get(), buf + len, sizeof buf - len); });
        if (n < 0) return false;
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    if (len >= sizeof buf) return false;
    const char* end = buf + len;
    const char* p = static_cast<const char*>(std::memchr(buf, '\n', len));
    if (!p) return false;
    ++p;  // past the limit line
    long long bytes = 0;
    unsigned long long messages = 0;
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        // A last line without its newline may be an append still in progress.
        if (!nl) return false;
        long long b;
        unsigned long long c;
        if (!parseUsageLine(p, nl, &b, &c)) return false;
        if (__builtin_add_overflow(bytes, b, &bytes) || __builtin_add_overflow(messages, c, &messages))
            return false;
        p = nl + 1;
    }
    u.bytes = bytes;
    u.messages = messages;
    return true;
}

// True when a new or cur folder changed after `since` or the Maildir could
// not be examined: then the count may have missed a delivery.
bool changedSince(int mdFd, const char* maildir, const timespec& since) {
    struct stat st;
    for (const char* sub : {"cur", "new"}) {
        if (::fstatat(mdFd, sub, &st, 0) != 0) {
            errno = EIO;
            messlog2(0, 0, "Maildir subfolder '%s' stat failed", sub);
            return true;
        }
        if (later(st.st_mtim, since)) return true;
    }
    DirHandle dir = openListing(mdFd, ".");
    if (!dir) {
        messlog2(0, 0, "Unable to open Maildir folder. Has it just been removed?");
        return true;
    }
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(dir.get());
        if (!e) return errno != 0;
        const char* name = e->d_name;
        if (name[0] != '.' || name[1] == '\0' || name[1] == '.' || std::strcmp(name, kTrashFolder) == 0)
            continue;
        if (e->d_type != DT_DIR) {
            if (::fstatat(mdFd, name, &st, 0) != 0) continue;
            if (!S_ISDIR(st.st_mode)) {
                messlog_plain(0, "Bad/unrecognized entry %s within Maildir folder %s\n", name, maildir);
                continue;
            }
        }
        for (const char* sub : {"cur", "new"}) {
            std::string path = std::string(name) + "/" + sub;
            if (path.size() >= kPathMax) {
                errno = ENAMETOOLONG;
                messlog2(0, 0, "Maildir subfolder '%s' name too long to fit the allowed buffer", sub);
                continue;
            }
            if (::fstatat(mdFd, path.c_str(), &st, 0) != 0) {
                errno = EIO;
                messlog2(0, 0, "Maildir subfolder '%s' stat failed", sub);
                continue;
            }
            if (later(st.st_mtim, since)) return true;
        }
    }
}

bool writeAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The writer of a file named as ours, "<time>.<pid>.<host>-maildirsize";
// 0 for any other name.
long maildirsizeWriter(const std::string& name, const std::string& host) {
    const std::string suffix = "." + host + "-maildirsize";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return 0;
    const std::string stem = name.substr(0, name.size() - suffix.size());  // "<time>.<pid>"
    const size_t dot = stem.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == stem.size() ||
        stem.find_first_not_of("0123456789.") != std::string::npos || stem.find('.', dot + 1) != std::string::npos)
        return 0;
    return std::strtol(stem.c_str() + dot + 1, nullptr, 10);
}

// Creates tmp/<time>.<pid>.<host>-maildirsize; on success fd and name hold
// it. The name must be new and stay ours: creation is exclusive and never
// follows a link, and the open file must be the one the name refers to.
bool createTemporary(int mdFd, const char* host, UniqueFd& tmpDir, UniqueFd& fd, std::string& name) {
    for (int attempt = 1;; ++attempt) {
        char buf[kPathMax];
        int n = std::snprintf(buf, sizeof buf, "%lu.%u.%s-maildirsize",
                              static_cast<unsigned long>(std::time(nullptr)),
                              static_cast<unsigned>(::getpid()), host);
        if (n < 0 || static_cast<size_t>(n) + 4 >= sizeof buf) {  // 4: "tmp/"
            errno = ENAMETOOLONG;
            messlog2(0, 0, "host name is too long to be used in filename");
            return false;
        }
        name = buf;
        bool created = false;
        tmpDir.reset(retryEintr([&] {
            return ::openat(mdFd, "tmp", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }));
        // Files of writers killed before their rename would stay for good.
        if (tmpDir && attempt == 1)
            tavro::removeDeadWritersFiles(tmpDir.get(),
                                          [host](const std::string& file) { return maildirsizeWriter(file, host); });
        struct stat byName, byFd;
        if (tmpDir && ::fstatat(tmpDir.get(), buf, &byName, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            fd.reset(retryEintr([&] {
                return ::openat(tmpDir.get(), buf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            }));
            created = static_cast<bool>(fd);
            if (created && ::fstat(fd.get(), &byFd) == 0 &&
                ::fstatat(tmpDir.get(), buf, &byName, AT_SYMLINK_NOFOLLOW) == 0 &&
                byFd.st_dev == byName.st_dev && byFd.st_ino == byName.st_ino &&
                retryEintr([&] { return ::ftruncate(fd.get(), 0); }) == 0)
                return true;
        }
        fd.reset();
        if (created) ::unlinkat(tmpDir.get(), buf, 0);
        errno = 0;
        if (attempt == kCreateAttempts) break;
        ::sleep(kAttemptPauseSeconds);
    }
    errno = EAGAIN;
    messlog2(0, 0, "Maximal allowed number of attempts to create a maildirsize file exceeded");
    return false;
}

}  // namespace

int get_maildirpp_usage(const char* maildir, long long* bytes_r, unsigned long long* messages_r) {
    UniqueFd md(retryEintr([&] { return ::open(maildir, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!md) return 0;
    Usage u;
    if (!readMaildirSize(md.get(), u)) {
        u = Usage();
        if (!scanMaildir(md.get(), u)) return 0;
    }
    *bytes_r = u.bytes;
    *messages_r = u.messages;
    return 1;
}

int write_maildirpp_maildirsize(const char* maildir, uid_t uid, gid_t gid, long long byteLimit,
                                unsigned long long countLimit) {
    // Files are created here as root inside a popuser-owned home: the Maildir
    // is never entered through a symbolic link.
    UniqueFd md(
        retryEintr([&] { return ::open(maildir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!md) return 0;
    char host[65];
    if (::gethostname(host, sizeof host) != 0) {
        messlog2(0, 0, "Unable to receive hostname");
        return 0;
    }
    host[sizeof host - 1] = '\0';

    UniqueFd tmpDir, fd;
    std::string name;
    if (!createTemporary(md.get(), host, tmpDir, fd, name)) return 0;
    // Until the rename, every failure takes the temporary file away again.
    auto fail = [&] {
        fd.reset();
        int saved = errno;
        ::unlinkat(tmpDir.get(), name.c_str(), 0);
        errno = saved;
        return 0;
    };

    if (retryEintr([&] { return ::fchown(fd.get(), uid, gid); }) != 0) return fail();
    Usage u;
    if (!scanMaildir(md.get(), u)) return fail();

    char text[100];
    int n = std::snprintf(text, sizeof text, "%lldS,%lluC\n%12lld%12llu\n", byteLimit, countLimit, u.bytes,
                          u.messages);
    if (n < 1 || n > 99) {
        errno = EINVAL;
        return fail();
    }
    if (!writeAll(fd.get(), text, static_cast<size_t>(n))) {
        messlog2(0, 0, "unable to write data to file");
        return fail();
    }
    if (retryEintr([&] { return ::fsync(fd.get()); }) != 0) {
        messlog2(0, 0, "unable to commit written data to file");
        return fail();
    }
    if (::renameat(tmpDir.get(), name.c_str(), md.get(), kMaildirSizeFile) != 0) return fail();
    // In place, but only durable once the Maildir itself is synced.
    if (tavro::syncDirectory(md.get()) != 0) {
        messlog2(0, 0, "unable to commit written data to file");
        return 0;
    }

    if (changedSince(md.get(), maildir, u.latest)) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_NOW;
        times[1].tv_sec = u.latest.tv_sec - kStaleBackdate;
        times[1].tv_nsec = u.latest.tv_nsec;
        ::futimens(fd.get(), times);
    }
    errno = 0;
    return 1;
}

