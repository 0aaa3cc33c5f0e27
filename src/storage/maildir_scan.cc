// Counting a Maildir's messages for its maildirsize (storage/maildir_scan.h).
#include "storage/maildir_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "util/files.h"
#include "util/log.h"
#include "util/raii.h"
#include "util/unique_fd.h"

namespace tavro::mail::storage {

using tavro::UniqueFd;
using tavro::retryEintr;

namespace {

constexpr size_t kPathMax = 4096;
constexpr const char* kTrashFolder = ".Trash";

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

}  // namespace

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


}  // namespace tavro::mail::storage
