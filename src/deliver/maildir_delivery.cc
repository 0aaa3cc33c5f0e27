#include "deliver/maildir_delivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "storage/maildirsize.h"
#include "util/dir_sync.h"
#include "util/unique_fd.h"

namespace boxwarden::deliver {

namespace {

using tavro::retryEintr;
using tavro::UniqueFd;
using tavro::mail::storage::kMaildirSizeRewrite;
using tavro::mail::storage::kStaleQuotaSeconds;
using tavro::mail::storage::MaildirSizeLimits;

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

bool overQuota(const std::string& dir, const MaildirSizeLimits& q, off_t size, bool& over_r) {
    long long bytes = 0;
    unsigned long long messages = 0;
    if (!get_maildirpp_usage(dir.c_str(), &bytes, &messages)) return false;
    over_r = (q.bytes > 0 && bytes + size > q.bytes) ||
             (q.messages > 0 && static_cast<long long>(messages) + 1 > q.messages);
    return true;
}

}  // namespace

MaildirOutcome deliverToMaildir(const std::string& maildir, int fd, off_t size, bool checkQuota) {
    std::string dir = maildir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    MaildirSizeLimits quota;
    if (!tavro::mail::storage::readMaildirSizeLimits(dir, quota)) return failed("unreadable", dir + "/" + kMaildirSizeFile);
    if (checkQuota && quota.present && (quota.bytes > 0 || quota.messages > 0)) {
        bool over = false;
        if (!overQuota(dir, quota, size, over)) return failed("cannot count the usage of", dir);
        // A count that raced with a delivery, or a file grown long, is
        // recounted before a message is refused on its word.
        if (over && (std::time(nullptr) - quota.mtime > kStaleQuotaSeconds || quota.size >= kMaildirSizeRewrite)) {
            if (!tavro::mail::storage::recountMaildirSize(dir, quota) || !overQuota(dir, quota, size, over))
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

    // Delivered; a maildirsize that cannot be added to is recounted by the
    // next reader, so its failure loses nothing.
    if (quota.present) tavro::mail::storage::addDeliveryToMaildirSize(dir, quota, size);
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
