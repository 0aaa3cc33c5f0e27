/*
 * Edits a mail home's ".qmail" file as root. Before any change, editable() refuses the file unless
 * it is missing or a regular file, and refuses it when the home or the domain directory above it
 * exists as something other than a directory; all of these checks use lstat, so no link is
 * followed. Lines are then added or removed through file_str, and each edit ends by handing the
 * file to the mail user at mode 0600. The plain functions report failures through messlog and
 * return -1 with errno set. DotQMailManager wraps each plain function and turns a -1 into a
 * SystemError that carries that errno.
 */
#include "storage/dotqmail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "storage/maildir_manager.h"
#include "util/dir_sync.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/idn.h"
#include "util/log.h"
#include "util/unique_fd.h"
#include "util/raii.h"

using tavro::UniqueFd;
using tavro::retryEintr;

namespace {

constexpr mode_t kDotQmailMode = 0600;
constexpr const char* kNotRegularFile = "Refusing to edit %s: not a regular file";
constexpr const char* kNotPlainHome = "Refusing to edit %s: %s is not a plain directory";

// The mail home and the domain directory above it must be directories of
// their own: a link in their place would take the edit where it points.
bool inPlainHome(const char* path) {
    std::string dir(path);
    // Walks up two levels: for "/m/dom/home/.qmail" it checks "/m/dom/home", then "/m/dom". A path
    // whose only slash is the leading one, such as "/.qmail", checks nothing.
    for (int level = 0; level < 2; ++level) {
        const std::string::size_type slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0) break;
        dir.erase(slash);
        struct stat st;
        // A directory that cannot be examined passes this check; only one that exists and is not a
        // directory is refused.
        if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            messlog_plain(0, kNotPlainHome, path, dir.c_str());
            errno = EINVAL;
            return false;
        }
    }
    return true;
}

// The mail home belongs to popuser, so root must not write through whatever
// is there: only a regular file (or nothing) is edited.
bool editable(const char* path) {
    if (!inPlainHome(path)) return false;
    struct stat st;
    if (::lstat(path, &st) != 0) {
        // A missing file counts as editable, and reset creates it through O_CREAT.
        if (errno == ENOENT) return true;
        messlog2(0, 0, "Unable to examine %s: %s", path, std::strerror(errno));
        return false;
    }
    if (S_ISREG(st.st_mode)) return true;
    messlog_plain(0, kNotRegularFile, path);
    errno = EINVAL;
    return false;
}

int setOwnerAndMode(const char* path) {
    return file_set_user_mode(path, tavro::mail::kMailUser, kDotQmailMode) == 0 ? 0 : -1;
}

// The forwarding line for address with its domain in ASCII, or "" after a
// report. A line break would make the address two instructions.
std::string forwardLine(const char* address) {
    // This is checked before the IDN conversion, so a broken address is refused without converting
    // it.
    if (std::strpbrk(address, "\r\n")) {
        messlog_plain(0, "Invalid forwarding address: it contains a line break");
        errno = EINVAL;
        return std::string();
    }
    tavro::FreeOwner<> ascii(idn_email_toascii(address));
    if (!ascii) {
        messlog_plain(0, "idn_email_toascii(%s) failed: %s", address, idn_strerror(idn_errno));
        errno = EINVAL;
        return std::string();
    }
    return std::string(1, tavro::mail::kDotQmailForward) + ascii.get();
}

// A NUL would silently cut the address short.
bool wholeAddress(const std::string& address) {
    if (address.find('\0') == std::string::npos) return true;
    messlog_plain(0, "Invalid forwarding address: it contains a NUL character");
    errno = EINVAL;
    return false;
}

}  // namespace

int dotqmail_reset(const char* path) {
    if (!editable(path)) return -1;
    UniqueFd fd(retryEintr([&] {
        // O_TRUNC drops the old lines. O_NOFOLLOW refuses a link created between editable() and
        // this open, and O_NONBLOCK keeps a FIFO from blocking the open.
        return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kDotQmailMode);
    }));
    if (!fd) {
        messlog2(0, 0, "Unable to open %s: %s", path, std::strerror(errno));
        return -1;
    }
    // Checked on the descriptor: something swapped in after the check above
    // (a FIFO) is not written to.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        messlog_plain(0, kNotRegularFile, path);
        errno = EINVAL;
        return -1;
    }
    std::string text = std::string(tavro::mail::kDotQmailPlaceholder) + "\n";
    const char* p = text.data();
    size_t left = text.size();
    bool ok = true;
    // The loop covers short writes, and a zero return counts as failure so the loop cannot spin.
    while (ok && left > 0) {
        ssize_t n = retryEintr([&] { return ::write(fd.get(), p, left); });
        if (n <= 0) ok = false;
        else p += n, left -= static_cast<size_t>(n);
    }
    // On disk, with its name in the home, before the records that route mail
    // to it are written.
    if (ok && retryEintr([&] { return ::fsync(fd.get()); }) != 0) ok = false;
    if (::close(fd.release()) != 0) ok = false;
    if (!ok) {
        // errno is saved before unlink so that the report and the caller see the write error, not
        // the unlink error.
        int saved = errno;
        ::unlink(path);
        errno = saved;
        messlog2(0, 0, "Unable to write to %s: %s", path, std::strerror(saved));
        return -1;
    }
    // Owner and mode are set only after the content is written and closed.
    if (setOwnerAndMode(path) != 0) return -1;
    if (tavro::syncParentOf(path) != 0) {
        messlog2(0, 0, "Unable to write to %s: %s", path, std::strerror(errno));
        return -1;
    }
    return 0;
}

int dotqmail_add_delivery(const char* path) {
    if (!editable(path)) return -1;
    // Both delivery lines are removed first, and their results are ignored. Appending then leaves
    // one deliverquota line at the end and no plain Maildir line.
    file_str(path, tavro::mail::kDotQmailPlainMaildir, FILE_STR_REMOVE, 0);
    file_str(path, tavro::mail::kDotQmailDeliverQuota, FILE_STR_REMOVE, 0);
    if (file_str(path, tavro::mail::kDotQmailDeliverQuota, FILE_STR_ADD, FILE_STR_APPEND) != 0) {
        messlog2(0, 0, "Unable to add string to %s file.", path);
        return -1;
    }
    return setOwnerAndMode(path);
}

int dotqmail_remove_delivery(const char* path) {
    if (!editable(path)) return -1;
    // Here only the plain Maildir removal decides failure; the deliverquota removal result is
    // ignored.
    if (file_str(path, tavro::mail::kDotQmailPlainMaildir, FILE_STR_REMOVE, 0) != 0) {
        messlog2(0, 0, "Unable to remove string from %s file", path);
        return -1;
    }
    file_str(path, tavro::mail::kDotQmailDeliverQuota, FILE_STR_REMOVE, 0);
    return setOwnerAndMode(path);
}

int dotqmail_add_forward(const char* path, const char* address) {
    std::string line = forwardLine(address);
    if (line.empty() || !editable(path)) return -1;
    // Removing before appending moves an existing forward to the end instead of writing it twice.
    file_str(path, line.c_str(), FILE_STR_REMOVE, 0);
    if (file_str(path, line.c_str(), FILE_STR_ADD, FILE_STR_APPEND) != 0) {
        messlog2(0, 0, "Unable to add string to %s file.", path);
        return -1;
    }
    return setOwnerAndMode(path);
}

int dotqmail_remove_forward(const char* path, const char* address) {
    std::string line = forwardLine(address);
    if (line.empty() || !editable(path)) return -1;
    // Removal matches the line together with its newline.
    line += "\n";
    if (file_str(path, line.c_str(), FILE_STR_REMOVE, 0) != 0) {
        messlog2(0, 0, "Unable to remove string from %s file.", path);
        return -1;
    }
    return setOwnerAndMode(path);
}

namespace tavro::mail {

// Called right after a failed step, so errno still holds that step's error.
void DotQMailManager::fail() const { throw SystemError("unable to modify " + path_, errno); }

void DotQMailManager::reset() {
    if (dotqmail_reset(path_.c_str()) != 0) fail();
}

void DotQMailManager::enableDelivery() {
    if (dotqmail_add_delivery(path_.c_str()) != 0) fail();
}

void DotQMailManager::disableDelivery() {
    if (dotqmail_remove_delivery(path_.c_str()) != 0) fail();
}

void DotQMailManager::addRedirect(const std::string& address) {
    // This is checked on the std::string because the plain functions see the address only up to
    // its first NUL.
    if (!wholeAddress(address)) fail();
    if (dotqmail_add_forward(path_.c_str(), address.c_str()) != 0) fail();
}

void DotQMailManager::removeRedirect(const std::string& address) {
    if (!wholeAddress(address)) fail();
    if (dotqmail_remove_forward(path_.c_str(), address.c_str()) != 0) fail();
}

}  // namespace tavro::mail
