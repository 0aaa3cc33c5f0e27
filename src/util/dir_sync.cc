/*
 * Makes new directory entries durable by fsyncing the directory that holds them, opening it
 * read-only by path when only a path is given.
 */
#include "util/dir_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/unique_fd.h"

namespace tavro {

int syncDirectory(int dirFd) {
    if (retryEintr([&] { return ::fsync(dirFd); }) == 0 || errno == EINVAL) return 0;
    return -1;
}

int syncDirectory(const std::string& path) {
    UniqueFd dir(retryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!dir) return -1;
    return syncDirectory(dir.get());
}

int syncParentOf(const std::string& path) {
    // For "/a/b//", end is 3 (the b), slash is 2 and the parent is "/a"; for "/a", nothing but
    // slashes is left before the slash, so the parent is "/".
    std::string::size_type end = path.find_last_not_of('/');
    if (end == std::string::npos) return syncDirectory("/");
    const std::string::size_type slash = path.rfind('/', end);
    if (slash == std::string::npos) return syncDirectory(".");
    end = path.find_last_not_of('/', slash);
    return syncDirectory(end == std::string::npos ? std::string("/") : path.substr(0, end + 1));
}

}  // namespace tavro
