// Replacing a shared file atomically: a temporary file written in the
// target's directory gets its owner and mode, reaches the disk, is closed
// and renamed over the target, so readers see the old file or the new one,
// never half of one. Every failure removes the temporary file.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

namespace tavro {

// Where the replacement's owner and mode come from.
enum class ReplaceAttributes {
    fromTarget,  // the target's, when it exists (a new file keeps its own)
    given,       // the given stat's st_uid, st_gid and permission bits
    asIs,        // left as the caller made them
};

// The step that failed ("stat", "chown", "chmod", "fsync", "close",
// "rename"; null when none did), the file it concerned, and its errno.
struct ReplaceFailure {
    const char* step = nullptr;
    std::string path;
    int error = 0;
    explicit operator bool() const { return step != nullptr; }
};

// Finishes the temporary file tmp, open as fd and fully written: owner and
// mode, fsync, closeFile (which closes fd and returns false with errno set
// when that fails), rename onto target. closeFile is called exactly once
// on every path that reaches it; on failure tmp is removed and errno holds
// the failure's error.
ReplaceFailure replaceAtomically(int fd, const std::string& tmp, const std::string& target,
                                 ReplaceAttributes attributes, const struct stat* given,
                                 const std::function<bool()>& closeFile);

}  // namespace tavro
