// Directory trees: creation with owners, ownership without following links,
// removal and sizing that never leave the tree (see util/files.h).
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/diag.h"
#include "util/files.h"
#include "util/log.h"
#include "util/raii.h"
#include "util/unique_fd.h"

using tavro::retryEintr;
using tavro::UniqueFd;

namespace {

using DirPtr = tavro::DirOwner;

// "a/b///" -> "a/b"; "/" stays "/". Without this, lstat of "link/" would
// look through a symbolic link.
std::string stripTrailingSlashes(const char* path) {
    std::string p(path ? path : "");
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

int make_dir_rec(const char* path, uid_t uid, gid_t gid, mode_t mode) {
    const std::string p = stripTrailingSlashes(path);
    size_t slash = p.rfind('/');
    if (slash != std::string::npos && slash > 0)
        make_dir_rec(p.substr(0, slash).c_str(), uid, gid, mode & 0777);

    if (mkdir(p.c_str(), mode) != 0) {
        if (errno == EEXIST) {
            // Something that is not a directory must not pass for one.
            struct stat st;
            if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
            errno = ENOTDIR;
        }
        messlog2(1, 0, "Cannot create directory %s: %s", p.c_str(), strerror(errno));
    }
    if (lchown(p.c_str(), uid, gid) != 0)
        messlog2(0, 0, "Cannot chown %s: %s", p.c_str(), strerror(errno));
    return 0;
}

int make_dir_p(const char* path, uid_t uid, gid_t gid, mode_t mode) {
    return make_dir_rec(path, uid, gid, mode);
}

int file_set_user_mode(const char* path, const char* user, mode_t mode) {
    errno = 0;
    const struct passwd* pw = getpwnam(user);
    if (!pw) {
        errno = 0;
        messlog2(0, 0, "user %s not found", user);
        return -1;
    }
    // Never through a symbolic link: as root that would hand the link's
    // target to the user.
    struct stat st;
    bool owned = false;
    if (lstat(path, &st) == 0) {
        if (S_ISLNK(st.st_mode))
            errno = ELOOP;
        else
            owned = fchownat(AT_FDCWD, path, pw->pw_uid, pw->pw_gid, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (!owned) {
        messlog2(0, 0, "ERROR: unable to chown %s: %s\n", path, strerror(errno));
        return -1;
    }
    if (fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW) != 0) {
        messlog2(0, 0, "ERROR: unable to chmod %s: %s\n", path, strerror(errno));
        return -1;
    }
    return 0;
}

namespace {

// Fatal with errno as the failing call left it.
[[noreturn]] void fatalPath(const char* format, const std::string& path) {
    int saved = errno;
    messlog2(1, 0, format, path.c_str(), strerror(saved));
    tavro::diag::fatal(1);  // not reached: messlog2 ends the run for a non-zero status
}

// Removes everything inside the open directory dirFd (which it takes over).
// Every entry is looked at relative to its parent's descriptor and opened
// with O_NOFOLLOW, so a link swapped in never leads out of the tree.
void removeContents(int dirFd, const std::string& dirPath) {
    DirPtr dir(fdopendir(dirFd));
    if (!dir) {
        int saved = errno;
        close(dirFd);
        errno = saved;
        fatalPath("Unable to open dir %s: %s\n", dirPath);
    }
    const int fd = dirfd(dir.get());
    for (;;) {
        errno = 0;
        const struct dirent* entry = readdir(dir.get());
        if (!entry) {
            if (errno != 0) fatalPath("Unable to open dir %s: %s\n", dirPath);
            break;
        }
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        const std::string entryPath = dirPath + "/" + name;
        struct stat st;
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            fatalPath("Unable to check directory entry %s: %s\n", entryPath);
        }
        if (S_ISDIR(st.st_mode)) {
            int child = retryEintr(
                [&] { return openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
            if (child < 0) {
                if (errno == ENOENT) continue;
                fatalPath("Unable to open dir %s: %s\n", entryPath);
            }
            removeContents(child, entryPath);
            if (unlinkat(fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
                fatalPath("Unable to remove dir %s: %s\n", entryPath);
        } else if (unlinkat(fd, name, 0) != 0 && errno != ENOENT) {
            fatalPath("Unable to unlink directory entry %s: %s\n", entryPath);
        }
    }
    if (closedir(dir.release()) != 0) fatalPath("Unable to close dir %s: %s\n", dirPath);
}

struct SizeCount {
    int64_t bytes = 0;
    int64_t blocks = 0;
    void add(const struct stat& st) {
        bytes += st.st_size;
        blocks += st.st_blocks;
    }
};

// Adds every entry below the open directory dirFd (taken over). Entries that
// vanish or cannot be opened are skipped.
void countContents(int dirFd, SizeCount& count) {
    DirPtr dir(fdopendir(dirFd));
    if (!dir) {
        close(dirFd);
        return;
    }
    const int fd = dirfd(dir.get());
    while (const struct dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        struct stat st;
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        count.add(st);
        if (!S_ISDIR(st.st_mode)) continue;
        int child = retryEintr(
            [&] { return openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
        if (child >= 0) countContents(child, count);
    }
}

}  // namespace

void rm_tree(const char* path, int removeTop) {
    const std::string top = stripTrailingSlashes(path);
    struct stat st;
    if (lstat(top.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        fatalPath("Unable to check directory entry %s: %s\n", top);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (unlink(top.c_str()) != 0 && errno != ENOENT) fatalPath("Unable to unlink entry %s: %s\n", top);
        return;
    }
    int fd = retryEintr([&] { return open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) fatalPath("Unable to open dir %s: %s\n", top);
    removeContents(fd, top);
    if (removeTop && rmdir(top.c_str()) != 0 && errno != ENOENT) fatalPath("Unable to remove dir %s: %s\n", top);
}

int64_t get_dir_size(const char* path, int inBlocks) {
    const std::string top = stripTrailingSlashes(path);
    struct stat st;
    if (lstat(top.c_str(), &st) != 0) return -1;
    SizeCount count;
    count.add(st);
    if (S_ISDIR(st.st_mode)) {
        int fd = retryEintr([&] { return open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
        if (fd < 0) return -1;
        countContents(fd, count);
    }
    return inBlocks ? count.blocks * 512 : count.bytes;
}
