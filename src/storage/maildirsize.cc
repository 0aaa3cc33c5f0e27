/*
 * Keeps a Maildir's maildirsize file: reads usage from it, rewrites it from a full count, and
 * appends deliveries to it. get_maildirpp_usage sums the usage lines after the limit line and
 * counts the Maildir through scanMaildir when the file is refused. write_maildirpp_maildirsize
 * creates an exclusive file in tmp, sets its owner, counts, writes, syncs, renames it over
 * maildirsize and syncs the Maildir, in that order. The namespaced functions parse the limit line,
 * append one line per delivery and start that rewrite once the file reaches kMaildirSizeRewrite
 * bytes, the size at which readers refuse it.
 */
#include "storage/maildirsize.h"

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "storage/maildir_scan.h"

#include "util/dir_sync.h"
#include "util/files.h"
#include "util/log.h"
#include "util/system.h"
#include "util/unique_fd.h"
#include "util/raii.h"

using tavro::UniqueFd;
using tavro::retryEintr;
using tavro::mail::storage::Usage;
using tavro::mail::storage::changedSince;
using tavro::mail::storage::scanMaildir;
using tavro::mail::storage::kMaildirSizeRewrite;
using tavro::mail::storage::kStaleQuotaSeconds;

namespace {

constexpr size_t kPathMax = 4096;
// With a pause after each of the first four attempts, creation gives up after about eight seconds
// of waiting.
constexpr int kCreateAttempts = 5;
constexpr unsigned kAttemptPauseSeconds = 2;
// A count that raced with a delivery is dated this far back, so a reader
// that treats a maildirsize older than 15 minutes as stale recounts.
constexpr time_t kStaleBackdate = kStaleQuotaSeconds + 60;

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
    // A kept negative magnitude is at most LLONG_MAX, so negating it after the cast below cannot
    // overflow.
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
    // The count must run to the line's end, with no trailing blanks. A count of 0 is refused, so a
    // usage line written for an empty Maildir makes it be scanned. A signed count such as -1 is
    // refused as well.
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
    // A file that fills this buffer is refused at the length check below, and the Maildir is
    // counted instead.
    char buf[kMaildirSizeRewrite];
    size_t len = 0;
    while (len < sizeof buf) {
        ssize_t n = retryEintr([&] { return ::read(fd.get(), buf + len, sizeof buf - len); });
        if (n < 0) return false;
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    if (len >= sizeof buf) return false;
    const char* end = buf + len;
    // The first line holds the limits and is only skipped; a file with no newline at all is
    // refused.
    const char* p = static_cast<const char*>(std::memchr(buf, '\n', len));
    if (!p) return false;
    ++p;  // past the limit line
    long long bytes = 0;
    unsigned long long messages = 0;
    // Each line adds its deltas: "1000 2" then "500 1" give 1500 bytes in 3 messages.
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
    // u is written only after every line has parsed, so a refused file leaves it untouched.
    u.bytes = bytes;
    u.messages = messages;
    return true;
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
    // With host "mx", the name "100.4321.mx-maildirsize" gives stem "100.4321" and writer 4321;
    // files written for other host names never match the suffix.
    const std::string suffix = "." + host + "-maildirsize";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return 0;
    const std::string stem = name.substr(0, name.size() - suffix.size());  // "<time>.<pid>"
    const size_t dot = stem.find('.');
    // The stem must be digits with exactly one inner dot and a non-empty part on each side.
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
        // Time and pid make the name; the two-second pause gives each retry a later time and so a
        // new name.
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
        // Creation is tried only when nothing, not even a dangling link, has the name; any other
        // stat result moves on to the next attempt.
        if (tmpDir && ::fstatat(tmpDir.get(), buf, &byName, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            fd.reset(retryEintr([&] {
                return ::openat(tmpDir.get(), buf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            }));
            created = static_cast<bool>(fd);
            // Success needs the open file to still be the entry under the name (same device and
            // inode) and to be emptied.
            if (created && ::fstat(fd.get(), &byFd) == 0 &&
                ::fstatat(tmpDir.get(), buf, &byName, AT_SYMLINK_NOFOLLOW) == 0 &&
                byFd.st_dev == byName.st_dev && byFd.st_ino == byName.st_ino &&
                retryEintr([&] { return ::ftruncate(fd.get(), 0); }) == 0)
                return true;
        }
        // Only a file this attempt created is unlinked; errno is cleared so the final EAGAIN is
        // what the caller sees.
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

// Returns 0 with the outputs unset when the Maildir cannot be opened or its count fails.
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
    // One byte beyond a 64-character host name; gethostname may truncate without a terminator,
    // hence the forced NUL below.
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

    // Ownership is set before any content, so the file already belongs to uid and gid when it
    // appears under its final name.
    if (retryEintr([&] { return ::fchown(fd.get(), uid, gid); }) != 0) return fail();
    Usage u;
    // The count starts after the temporary exists; u.latest then holds the newest mtime of the new
    // and cur folders counted.
    if (!scanMaildir(md.get(), u)) return fail();

    char text[100];
    // Limits 1048576 and 0 with 2048 bytes in 3 messages give "1048576S,0C" and then "        2048
    // 3".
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
    // renameat replaces maildirsize in one step, so readers see either the old file or the
    // complete new one.
    if (::renameat(tmpDir.get(), name.c_str(), md.get(), kMaildirSizeFile) != 0) return fail();
    // In place, but only durable once the Maildir itself is synced.
    if (tavro::syncDirectory(md.get()) != 0) {
        messlog2(0, 0, "unable to commit written data to file");
        return 0;
    }

    // A new or cur folder changed after the newest one counted means a delivery may have landed
    // after its folder was read.
    if (changedSince(md.get(), maildir, u.latest)) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_NOW;
        // Access time becomes now and modification time kStaleBackdate seconds before u.latest,
        // set through fd, which still refers to the renamed file.
        times[1].tv_sec = u.latest.tv_sec - kStaleBackdate;
        times[1].tv_nsec = u.latest.tv_nsec;
        ::futimens(fd.get(), times);
    }
    errno = 0;
    return 1;
}

namespace tavro::mail::storage {

// Items are digits ending in S (bytes) or C (messages): "1048576S,500C" gives 1048576 and 500. A
// repeated letter keeps the last value, and an absent one stays 0.
bool parseQuotaLine(const std::string& line, long long& bytes_r, long long& messages_r) {
    bytes_r = messages_r = 0;
    if (line.empty()) return false;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t end = std::min(line.find(',', at), line.size());
        const std::string item = line.substr(at, end - at);
        // At most 18 digits plus the letter, so stoll always gets a value below LLONG_MAX.
        if (item.size() < 2 || item.size() > 19) return false;  // fits a long long
        const std::string digits = item.substr(0, item.size() - 1);
        if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
        const long long value = std::stoll(digits);
        if (item.back() == 'S') bytes_r = value;
        else if (item.back() == 'C') messages_r = value;
        else return false;
        at = end + 1;
        // Without this check a trailing comma would end the loop with at equal to the size and be
        // accepted.
        if (end + 1 == line.size()) return false;  // a trailing comma
    }
    return true;
}

bool readMaildirSizeLimits(const std::string& dir, MaildirSizeLimits& q) {
    const std::string path = dir + "/" + kMaildirSizeFile;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    // A missing maildirsize is no error: true, with q left as the caller set it, present included.
    if (!fd) return errno == ENOENT;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    char head[128];
    // Only the first 128 bytes are read, in one call, so the limit line and its newline must fit
    // in them.
    const ssize_t n = retryEintr([&] { return ::pread(fd.get(), head, sizeof head, 0); });
    if (n < 0) return false;
    const std::string text(head, static_cast<std::size_t>(n));
    const auto newline = text.find('\n');
    if (newline == std::string::npos || !parseQuotaLine(text.substr(0, newline), q.bytes, q.messages)) {
        errno = EINVAL;
        return false;
    }
    q.present = true;
    q.mtime = st.st_mtime;
    q.size = st.st_size;
    return true;
}

bool recountMaildirSize(const std::string& dir, const MaildirSizeLimits& q) {
    return write_maildirpp_maildirsize(dir.c_str(), ::geteuid(), ::getegid(), q.bytes,
                                       static_cast<unsigned long long>(q.messages)) != 0;
}

void addDeliveryToMaildirSize(const std::string& dir, const MaildirSizeLimits& q, off_t size) {
    const std::string path = dir + "/" + kMaildirSizeFile;
    // Without O_CREAT a Maildir with no maildirsize gets nothing appended; O_APPEND puts each line
    // at the file's current end.
    UniqueFd append(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    const std::string line = std::to_string(static_cast<long long>(size)) + " 1\n";
    struct stat st {};
    // Write and stat failures are ignored; a file grown to kMaildirSizeRewrite bytes is rewritten
    // from a full count, which keeps it small enough for readMaildirSize.
    if (append && writeAll(append.get(), line.data(), line.size()) && ::fstat(append.get(), &st) == 0 &&
        st.st_size >= kMaildirSizeRewrite)
        recountMaildirSize(dir, q);
}

}  // namespace tavro::mail::storage
