#include "util/atomic_replace.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/dir_sync.h"
#include "util/raii.h"
#include "util/unique_fd.h"

namespace tavro {

ReplaceFailure replaceAtomically(int fd, const std::string& tmp, const std::string& target,
                                 ReplaceAttributes attributes, const struct stat* given,
                                 const std::function<bool()>& closeFile) {
    bool closed = false;
    auto failed = [&](const char* step, const std::string& path) {
        ReplaceFailure failure{step, path, errno};
        ErrnoSaver keep;
        if (!closed) closeFile();
        ::unlink(tmp.c_str());
        errno = failure.error;
        return failure;
    };

    struct stat targetStat;
    if (attributes == ReplaceAttributes::fromTarget) {
        if (::stat(target.c_str(), &targetStat) == 0)
            given = &targetStat;
        else if (errno == ENOENT)
            given = nullptr;
        else
            return failed("stat", target);
    }
    if (attributes != ReplaceAttributes::asIs && given) {
        if (::fchown(fd, given->st_uid, given->st_gid) != 0) return failed("chown", tmp);
        if (::fchmod(fd, given->st_mode & 07777) != 0) return failed("chmod", tmp);
    }
    // On disk before it replaces the old file, so a crash leaves one of the
    // two whole.
    if (retryEintr([&] { return ::fsync(fd); }) != 0) return failed("fsync", tmp);
    closed = true;
    if (!closeFile()) return failed("close", tmp);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return failed("rename", tmp + " to " + target);
    // The new name survives a power loss only once its directory is synced.
    // The file is in place already: nothing is left to remove.
    if (syncParentOf(target) != 0) return ReplaceFailure{"sync directory", target, errno, true};
    return ReplaceFailure();
}

}  // namespace tavro
