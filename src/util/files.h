// File toolkit for files shared with other processes: temporary files renamed
// into place, an atomic copy, a locked line editor for small text files, and
// directory creation, removal and sizing that never follow symbolic links.
// Plain functions report through messlog2 ("fatal" ones end the program).
// Defined in tmp_file.cc (temporary files, copies), line_editor.cc and
// file_tree.cc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <fstream>
#include <ostream>
#include <functional>
#include <string>
#include <utility>

namespace tavro {

// The open descriptor and path of a freshly created temporary file; a base
// so that TmpFile's stream can be built on its buffer.
class TmpFileBase {
protected:
    explicit TmpFileBase(const std::pair<std::string, int>& created);

    std::string path_;
    __gnu_cxx::stdio_filebuf<char> buf_;  // owns the descriptor
};

// A temporary file "<prefix>XXXXXX" (mkstemp, mode 0600) next to the file it
// will replace. With autoclean set the destructor removes it; commit() (or
// clearing autoclean and renaming it yourself) keeps it.
class TmpFile : private TmpFileBase, public std::ostream {
public:
    // Throws SystemError "mkstemp() failed: <template>" when it cannot be
    // created.
    explicit TmpFile(const std::string& prefix, bool autoclean = true);
    ~TmpFile() override;
    TmpFile(const TmpFile&) = delete;
    TmpFile& operator=(const TmpFile&) = delete;

    const std::string& path() const { return path_; }
    int fd() { return buf_.fd(); }
    // Flushes and closes the file; a failure sets failbit.
    void close();
    // Replaces target with this file: flush, copy the owner and mode of an
    // existing target, fsync, close, rename. Throws SystemError; on failure
    // the temporary file is still removed by the destructor.
    void commit(const std::string& target);

    bool autoclean;
};

// Removes "<prefix>XXXXXX", the temporary files of writers killed before
// they renamed theirs into place. Only for a caller holding the lock every
// writer of the target takes: then no such file belongs to a live writer.
void removeKilledTemporaries(const std::string& prefix);

// Removes the files in the directory dirFd that writerOf names as a
// temporary file of a writer on this host (returning its process id, 0 for
// a file it does not know) whose process is gone: a writer killed before it
// renamed its file into place. A live writer's file is never touched.
void removeDeadWritersFiles(int dirFd, const std::function<long(const std::string&)>& writerOf);

// An output file stream that deletes the file it opened when destroyed,
// unless commit() moved it into place. errno is kept across the removal.
class AutocleanOFStream : public std::ofstream {
public:
    explicit AutocleanOFStream(const std::string& path);
    ~AutocleanOFStream() override;
    AutocleanOFStream(const AutocleanOFStream&) = delete;
    AutocleanOFStream& operator=(const AutocleanOFStream&) = delete;

    const std::string& path() const { return path_; }
    // Closes, fsyncs, copies the owner and mode of an existing target and
    // renames the file onto target. Throws SystemError on failure (the file
    // is then still removed by the destructor).
    void commit(const std::string& target);

private:
    std::string path_;
    bool committed_ = false;
};

}  // namespace tavro

// Operations of file_strings.
enum FileStrOperation { FILE_STR_ADD = 0, FILE_STR_REMOVE = 1, FILE_STR_REMOVE_PATTERN = 2 };
// Where to add (FILE_STR_ADD), or how to match (FILE_STR_REMOVE_PATTERN).
enum FileStrWhere {
    FILE_STR_PREPEND = 0, FILE_STR_APPEND = 1,
    FILE_STR_BEGINS = 0, FILE_STR_ENDS = 1, FILE_STR_CONTAINS = 2
};

// Copies src to dst through "<dst>.XXXXXX" renamed into place, with the given
// owner and mode. Any failure is fatal (the temporary file is removed first).
// Returns 0.
int copy_file_atomic(const char* src, const char* dst, uid_t uid, gid_t gid, mode_t mode);
// The same from an open descriptor (read from its current offset); src only
// names it in messages. Lets a caller check what it opened first.
int copy_fd_atomic(int srcFd, const char* src, const char* dst, uid_t uid, gid_t gid, mode_t mode);
// Copies src to dst ("-": standard output) under dst's lock, creating dst
// with src's mode. 0 on success (also when src and dst are equal), 1 on
// failure.
int copy_file(const char* src, const char* dst);

// Edits a small text file in place under its lock; lines is a null-terminated
// array (a line may end in a newline). Returns 0 or 1. See FileStrOperation.
int file_strings(const char* path, const char* const* lines, int operation, int where);
int file_str(const char* path, const char* line, int operation, int where);
// Writes each line, adding a newline unless it ends in one. 0, or -1 when a
// write fails.
int write_strings(FILE* stream, const char* const* lines);

// The first line of path, trimmed, into dst (size bytes). 0, or -1.
int get_string_from_file(char* dst, size_t size, const char* path);
// Creates or truncates path (mode 0644). 0, or -1.
int create_empty_file(const char* path);
// Creates path and its missing parents (parents get mode & 0777), giving the
// created ones owner uid and group gid. An existing directory is left alone.
// Failure to create is fatal. Returns 0.
int make_dir_p(const char* path, uid_t uid, gid_t gid, mode_t mode);
int make_dir_rec(const char* path, uid_t uid, gid_t gid, mode_t mode);
// Gives path to user (uid and primary gid) with mode, never through a
// symbolic link. 0, or -1.
int file_set_user_mode(const char* path, const char* user, mode_t mode);
// Removes everything below path, and path itself with removeTop. Symbolic
// links are removed, never followed. Failures are fatal.
void rm_tree(const char* path, int removeTop);
// Bytes (st_size) of path and everything below it, or with inBlocks the
// allocated 512-byte blocks times 512. Symbolic links count as themselves.
// -1 when path cannot be examined.
int64_t get_dir_size(const char* path, int inBlocks);
