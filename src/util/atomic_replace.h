// Replacing a shared file atomically: a temporary file written in the
// target's directory gets its owner and mode, reaches the disk, is closed
// and renamed over the target, whose directory is then synced, so readers
// (and a restart after a power loss) see the old file or the new one, never
// half of one. Every failure before the rename removes the temporary file.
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
// "rename", "sync directory"; null when none did), the file it concerned,
// and its errno. After "sync directory" the new file is in place but may not
// survive a power loss.
struct ReplaceFailure {
    const char* step = nullptr;
    std::string path;
    int error = 0;
    bool replaced = false;  // target is the new file (only the directory sync failed)
    explicit operator bool() const { return step != nullptr; }
};

// Finishes the temporary file tmp, open as fd and fully written: owner and
// mode, fsync, closeFile (which closes fd and returns false with errno set
// when that fails), rename onto target, fsync of target's directory.
// closeFile is called exactly once on every path that reaches it; on
// failure errno holds the failure's error and tmp is removed (a failed
// directory sync comes after the rename: tmp is target by then).
ReplaceFailure replaceAtomically(int fd, const std::string& tmp, const std::string& target,
                                 ReplaceAttributes attributes, const struct stat* given,
                                 const std::function<bool()>& closeFile);

}  // namespace tavro
