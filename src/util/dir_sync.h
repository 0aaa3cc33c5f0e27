// Making a directory's entries durable: a rename, link or mkdir reaches the
// disk only when the directory holding the new name is synced, so every
// writer that puts a name in place calls this after it. Nothing throws:
// 0, or -1 with errno set (the caller reports it as its other write errors).
#pragma once

#include <string>

namespace tavro {

// fsync of the open directory dirFd. A file system that cannot sync a
// directory (EINVAL) keeps its entries as it does its data: that is success.
int syncDirectory(int dirFd);
// The same for the directory at path (opened read-only for the call).
int syncDirectory(const std::string& path);
// The same for the directory that holds path ("." for a bare name).
int syncParentOf(const std::string& path);

}  // namespace tavro
