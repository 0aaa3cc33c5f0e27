#include "deliver/maildir_delivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "storage/maildirpp.h"
#include "util/dir_sync.h"
#include "util/unique_fd.h"

namespace boxwarden::deliver {

namespace {

using tavro::retryEintr;
using tavro::UniqueFd;

MaildirOutcome failed(const std::string& what, const std::string& path, int error = errno) {
    MaildirOutcome o;
    o.reason = what + " " + path + ": " + std::strerror(error);
    return o;
}

// The host part of a Maildir file name, with "/" and ":" written as the
// Maildir convention asks.
std::string hostPart() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
    std::string out;
    for (const char* p = host; *p; ++p) {
        if (*p == '/') out += "\\057";
        else if (*p == ':') out += "\\072";
        else out += *p;
    }
    return out;
}

// A name no other delivery uses: time, microseconds, process id and a
// counter, the host, and the size that Maildir++ readers take from ",S=".
std::string uniqueName(off_t size) {
    static unsigned counter = 0;
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    return std::to_string(now.tv_sec) + ".M" + std::to_string(now.tv_usec) + "P" + std::to_string(::getpid()) + "Q" +
           std::to_string(++counter) + "." + hostPart() + ",S=" + std::to_string(static_cast<long long>(size));
}

// Copies size bytes from the start of in to out.
bool copyMessage(int in, int out, off_t size) {
    static char buffer[64 * 1024];
    for (off_t at = 0; at < size;) {
        const ssize_t n = retryEintr([&] { return ::pread(in, buffer, sizeof buffer, at); });
        if (n <= 0) {
            if (n == 0) errno = EIO;  // the spool is shorter than it said
            return false;
        }
        if (!writeAll(out, buffer, static_cast<std::size_t>(n))) return false;
        at += n;
    }
    return true;
}

struct QuotaFile {
    bool present = false;
    long long bytes = 0;     // limits, 0 for none
    long long messages = 0;
    time_t mtime = 0;
    off_t size = 0;
};

// Reads the limits of dir/maildirsize; false (errno set) when the file is
// present but unreadable or malformed.
bool readQuotaFile(const std::string& path, QuotaFile& q) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return errno == ENOENT;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    char head[128];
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

bool overQuota(const std::string& dir, const QuotaFile& q, off_t size, bool& over_r) {
    long long bytes = 0;
    unsigned long long messages = 0;
    if (!get_maildirpp_usage(dir.c_str(), &bytes, &messages)) return false;
    over_r = (q.bytes > 0 && bytes + size > q.bytes) ||
             (q.messages > 0 && static_cast<long long>(messages) + 1 > q.messages);
    return true;
}

bool recount(const std::string& dir, const QuotaFile& q) {
    return write_maildirpp_maildirsize(dir.c_str(), ::geteuid(), ::getegid(), q.bytes,
                                       static_cast<unsigned long long>(q.messages)) != 0;
}

}  // namespace

bool parseQuotaLine(const std::string& line, long long& bytes_r, long long& messages_r) {
    bytes_r = messages_r = 0;
    if (line.empty()) return false;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t end = std::min(line.find(',', at), line.size());
        const std::string item = line.substr(at, end - at);
        if (item.size() < 2 || item.size() > 19) return false;  // fits a long long
        const std::string digits = item.substr(0, item.size() - 1);
        if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
        const long long value = std::stoll(digits);
        if (item.back() == 'S') bytes_r = value;
        else if (item.back() == 'C') messages_r = value;
        else return false;
        at = end + 1;
        if (end + 1 == line.size()) return false;  // a trailing comma
    }
    return true;
}

MaildirOutcome deliverToMaildir(const std::string& maildir, int fd, off_t size, bool checkQuota) {
    std::string dir = maildir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::string sizeFile = dir + "/" + kMaildirSizeFile;

    QuotaFile quota;
    if (!readQuotaFile(sizeFile, quota)) return failed("unreadable", sizeFile);
    if (checkQuota && quota.present && (quota.bytes > 0 || quota.messages > 0)) {
        bool over = false;
        if (!overQuota(dir, quota, size, over)) return failed("cannot count the usage of", dir);
        // A count that raced with a delivery, or a file grown long, is
        // recounted before a message is refused on its word.
        if (over && (std::time(nullptr) - quota.mtime > kStaleQuotaSeconds || quota.size >= kMaildirSizeRewrite)) {
            if (!recount(dir, quota) || !overQuota(dir, quota, size, over))
                return failed("cannot count the usage of", dir);
        }
        if (over) {
            MaildirOutcome o;
            o.status = MaildirOutcome::Status::OverQuota;
            o.reason = "mailbox full";
            return o;
        }
    }

    std::string name, tmp;
    UniqueFd out;
    for (int attempt = 0; attempt < 3 && !out; ++attempt) {
        name = uniqueName(size);
        tmp = dir + "/tmp/" + name;
        out.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out && errno != EEXIST) return failed("cannot create", tmp);
    }
    if (!out) return failed("cannot create", tmp);
    if (!copyMessage(fd, out.get(), size) || ::fsync(out.get()) != 0 || ::close(out.release()) != 0) {
        const MaildirOutcome o = failed("cannot write", tmp);
        ::unlink(tmp.c_str());
        return o;
    }
    const std::string target = dir + "/new/" + name;
    if (::link(tmp.c_str(), target.c_str()) != 0) {
        const MaildirOutcome o = failed("cannot link into", dir + "/new");
        ::unlink(tmp.c_str());
        return o;
    }
    ::unlink(tmp.c_str());
    // The new name is durable only once the directory is.
    if (tavro::syncDirectory(dir + "/new") != 0) return failed("cannot sync", dir + "/new");

    if (quota.present) {
        // Delivered; a maildirsize that cannot be added to is recounted by
        // the next reader, so its failure loses nothing.
        UniqueFd append(::open(sizeFile.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
        const std::string line = std::to_string(static_cast<long long>(size)) + " 1\n";
        struct stat st {};
        if (append && writeAll(append.get(), line.data(), line.size()) && ::fstat(append.get(), &st) == 0 &&
            st.st_size >= kMaildirSizeRewrite)
            recount(dir, quota);
    }
    MaildirOutcome o;
    o.status = MaildirOutcome::Status::Delivered;
    o.file = target;
    return o;
}

bool writeAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = retryEintr([&] { return ::write(fd, data, length); });
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace boxwarden::deliver
