// The locked line editor for small text files (see util/files.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/trim.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "util/atomic_replace.h"
#include "util/files.h"
#include "util/lock.h"
#include "util/log.h"
#include "util/raii.h"
#include "util/unique_fd.h"

using tavro::retryEintr;
using tavro::UniqueFd;

namespace {

constexpr size_t kCopyBlock = 4096;

using FilePtr = tavro::COwner<FILE, fclose>;
// Releases a file_lock_t when it goes out of scope unless released by hand.
using LockPtr = tavro::COwner<file_lock_t, rm_lock>;

}  // namespace

int write_strings(FILE* stream, const char* const* lines) {
    if (!lines) return 0;
    for (; *lines; ++lines) {
        const char* line = *lines;
        size_t len = strlen(line);
        if (fputs(line, stream) == EOF) return -1;
        if ((len == 0 || line[len - 1] != '\n') && fputc('\n', stream) == EOF) return -1;
    }
    return 0;
}

namespace {

// The given string without one trailing newline.
std::string withoutNewline(const char* s) {
    size_t len = strlen(s);
    if (len > 0 && s[len - 1] == '\n') --len;
    return std::string(s, len);
}

// Removal match: the whole line (without its newline) equals the given
// string, which may itself end in a newline.
bool lineEquals(const std::string& line, const char* given) {
    size_t i = 0;
    for (; i < line.size(); ++i)
        if (given[i] == '\0' || given[i] != line[i]) return false;
    return given[i] == '\0' || given[i] == '\n';
}

bool lineMatchesPattern(const std::string& line, const std::string& pattern, int where) {
    switch (where) {
        case FILE_STR_BEGINS:
            return line.compare(0, pattern.size(), pattern) == 0;
        case FILE_STR_ENDS:
            return line.size() >= pattern.size() &&
                   line.compare(line.size() - pattern.size(), pattern.size(), pattern) == 0;
        default:
            return line.find(pattern) != std::string::npos;
    }
}

// A line to add must be one line: an inner newline would smuggle a second
// instruction into the file (for example a "|program" line of a .qmail).
const char* findMultiLine(const char* const* lines) {
    for (; lines && *lines; ++lines) {
        const char* nl = strchr(*lines, '\n');
        if (nl && nl[1] != '\0') return *lines;
    }
    return nullptr;
}

// Reads one line without its newline; false at the end of the file or on an
// error (tell them apart with ferror).
bool readLine(FILE* in, std::string& line, bool& hadNewline) {
    char* buf = nullptr;
    size_t cap = 0;
    errno = 0;
    ssize_t n = getline(&buf, &cap, in);
    tavro::FreeOwner<> owner(buf);
    if (n < 0) return false;
    hadNewline = n > 0 && buf[n - 1] == '\n';
    line.assign(buf, static_cast<size_t>(hadNewline ? n - 1 : n));
    return true;
}

// The working copy "<path>.tmp". Its name is fixed (the lock keeps editors
// apart), so a leftover from a crashed run is removed and the file is made
// afresh with O_EXCL: it must never be opened through a planted link.
FILE* createEditCopy(const std::string& tmp) {
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return nullptr;
    int fd = retryEintr([&] {
        return open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "w");
    if (!f) {
        int saved = errno;
        close(fd);
        unlink(tmp.c_str());
        errno = saved;
    }
    return f;
}

// Opens path as a regular file and never through a symbolic link: the files
// edited here (a .qmail in a mail home) may sit in a directory their user
// owns, who could swap in a link to a file only root may write. The type is
// checked on the open descriptor, so no swap between check and use helps.
// A FILE of the given mode, or null with errno set.
FILE* openRegular(const char* path, int flags, const char* mode) {
    int fd = retryEintr([&] { return open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666); });
    if (fd < 0) return nullptr;
    struct stat st;
    int failure = 0;
    if (fstat(fd, &st) != 0)
        failure = errno;
    else if (!S_ISREG(st.st_mode))
        failure = EINVAL;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        failure = errno;
    FILE* f = failure ? nullptr : fdopen(fd, mode);
    if (!f) {
        if (!failure) failure = errno;
        close(fd);
        errno = failure;
    }
    return f;
}

// Opens path to read and creates its working copy: the copy's name goes to
// tmp_r. false after a message.
bool openForEdit(const char* path, FilePtr& in_r, FilePtr& out_r, std::string& tmp_r) {
    in_r.reset(openRegular(path, O_RDONLY, "r"));
    if (!in_r) {
        messlog2(0, 0, "Unable to open file %s: %s\n", path, strerror(errno));
        return false;
    }
    tmp_r = std::string(path) + ".tmp";
    out_r.reset(createEditCopy(tmp_r));
    if (!out_r) {
        fprintf(stderr, "Unable to open file %s: %s\n", tmp_r.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Gives the open file fd the owner and mode of original. Both are tried; 0,
// or 1 after a message.
int restoreOwnerAndMode(int fd, const char* path, const struct stat& original) {
    int result = 0;
    if (fchown(fd, original.st_uid, original.st_gid) != 0) {
        messlog2(0, 0, "file_str: ERROR: Unable to chown file %s: %s", path, strerror(errno));
        result = 1;
    }
    if (fchmod(fd, original.st_mode & 07777) != 0) {
        messlog2(0, 0, "file_str: ERROR: Unable to chmod file %s: %s", path, strerror(errno));
        result = 1;
    }
    return result;
}

// Finishes the working copy: owner and mode of the original, on disk, then
// renamed over it. 0, or 1 after a message.
int replaceWithEditCopy(FilePtr out, const std::string& tmp, const char* path,
                        const struct stat& original, const char* renameFormat) {
    int fd = fileno(out.get());
    // An owner or mode that cannot be restored is reported, not fatal.
    int result = restoreOwnerAndMode(fd, path, original);
    if (fflush(out.get()) != 0) {
        int saved = errno;
        out.reset();
        unlink(tmp.c_str());
        errno = saved;
        messlog2(0, 0, "Unable to close file %s: %s\n", tmp.c_str(), strerror(saved));
        return 1;
    }
    const tavro::ReplaceFailure failure =
        tavro::replaceAtomically(fd, tmp, path, tavro::ReplaceAttributes::asIs, nullptr,
                                 [&out] { return fclose(out.release()) == 0; });
    if (failure) {
        // A directory that cannot be synced leaves the rename undone on a
        // power loss: it is reported as a failed rename.
        if (std::string(failure.step) == "rename" || failure.replaced)
            messlog2(0, 0, renameFormat, path, strerror(failure.error));
        else
            messlog2(0, 0, "Unable to close file %s: %s\n", tmp.c_str(), strerror(failure.error));
        return 1;
    }
    return result;
}

// Copies the lines of path that survive the removal into the working copy.
int removeLines(const char* path, const char* const* lines, int operation, int where,
                const struct stat& original) {
    FilePtr in, out;
    std::string tmp;
    if (!openForEdit(path, in, out, tmp)) return 1;
    std::vector<std::string> patterns;
    if (operation == FILE_STR_REMOVE_PATTERN)
        for (const char* const* l = lines; l && *l; ++l) patterns.push_back(withoutNewline(*l));

    std::string line;
    bool hadNewline = false;
    while (readLine(in.get(), line, hadNewline)) {
        bool drop = false;
        if (operation == FILE_STR_REMOVE) {
            for (const char* const* l = lines; l && *l && !drop; ++l) drop = lineEquals(line, *l);
        } else {
            for (const std::string& p : patterns)
                if (lineMatchesPattern(line, p, where)) {
                    drop = true;
                    break;
                }
        }
        if (drop) continue;
        if (fwrite(line.data(), 1, line.size(), out.get()) != line.size() ||
            (hadNewline && fputc('\n', out.get()) == EOF)) {
            int saved = errno;
            out.reset();
            unlink(tmp.c_str());
            errno = saved;
            messlog2(1, 0, "cannot write a line to %s.tmp", path);
        }
    }
    if (ferror(in.get())) {
        int saved = errno;
        out.reset();
        unlink(tmp.c_str());
        messlog2(0, 0, "Unable to read line from file: %s\n", path);
        errno = saved;
        return 1;
    }
    if (fclose(in.release()) != 0) {
        int saved = errno;
        out.reset();
        unlink(tmp.c_str());
        messlog2(0, 0, "Unable to close file %s: %s\n", path, strerror(saved));
        return 1;
    }
    return replaceWithEditCopy(std::move(out), tmp, path, original, "Error while rename file %s: %s\n");
}

int appendLines(const char* path, const char* const* lines, bool existed, const struct stat& original) {
    FilePtr out(openRegular(path, O_RDWR | O_APPEND | O_CREAT, "a+"));
    if (!out) {
        messlog2(0, 0, "Unable to open file %s: %s\n", path, strerror(errno));
        return 1;
    }
    int result = 0;
    // A last line without its newline would otherwise be glued to the first
    // line added.
    bool ok = true;
    struct stat now;
    char last = '\n';
    if (fstat(fileno(out.get()), &now) == 0 && S_ISREG(now.st_mode) && now.st_size > 0 &&
        retryEintr([&] { return pread(fileno(out.get()), &last, 1, now.st_size - 1); }) == 1 && last != '\n')
        ok = fputc('\n', out.get()) != EOF;
    if (!ok || write_strings(out.get(), lines) != 0) {
        messlog2(0, 0, "Unable to fputs to file %s: %s\n", path, strerror(errno));
        result = 1;
    }
    if (existed && restoreOwnerAndMode(fileno(out.get()), path, original) != 0) result = 1;
    if (fclose(out.release()) != 0) {
        messlog2(0, 0, "Unable to close file %s: %s\n", path, strerror(errno));
        result = 1;
    }
    return result;
}

int prependLines(const char* path, const char* const* lines, const struct stat& original) {
    FilePtr in, out;
    std::string tmp;
    if (!openForEdit(path, in, out, tmp)) return 1;
    bool ok = write_strings(out.get(), lines) == 0;
    char buf[kCopyBlock];
    size_t n;
    while (ok && (n = fread(buf, 1, sizeof buf, in.get())) > 0)
        ok = fwrite(buf, 1, n, out.get()) == n;
    if (!ok || ferror(in.get())) {
        int saved = errno;
        out.reset();
        unlink(tmp.c_str());
        messlog2(0, 0, "Unable to fputs to file %s: %s\n", tmp.c_str(), strerror(saved));
        return 1;
    }
    in.reset();
    return replaceWithEditCopy(std::move(out), tmp, path, original, "Unable to rename file %s: %s\n");
}

}  // namespace

int file_strings(const char* path, const char* const* lines, int operation, int where) {
    const bool adding = operation == FILE_STR_ADD;
    if (adding) {
        if (const char* bad = findMultiLine(lines)) {
            errno = 0;
            messlog2(0, 0, "file_str: refusing to write a line with an embedded newline to %s: \"%s\"",
                     path, withoutNewline(bad).c_str());
            return 1;
        }
    }

    LockPtr lock(mk_lock(path, 1));
    if (!is_locked(lock.get())) {
        messlog2(0, 0, "Error occurred while locking the file %s: %s\n", path, strerror(errno));
        return 1;
    }

    struct stat original;
    bool existed = true;
    // lstat: a link in the file's place is refused when opened, not followed.
    if (lstat(path, &original) != 0) {
        if (errno != ENOENT) {
            messlog2(0, 0, "file_str: Unable to stat file %s: %s\n", path, strerror(errno));
            return 1;
        }
        existed = false;
    }

    int result;
    if (operation == FILE_STR_REMOVE || operation == FILE_STR_REMOVE_PATTERN) {
        if (!existed) return 1;
        result = removeLines(path, lines, operation, where, original);
    } else if (adding && where == FILE_STR_APPEND) {
        result = appendLines(path, lines, existed, original);
    } else if (adding && where == FILE_STR_PREPEND) {
        if (!existed) {
            errno = ENOENT;
            messlog2(0, 0, "Unable to open file %s: %s\n", path, strerror(ENOENT));
            return 1;
        }
        result = prependLines(path, lines, original);
    } else {
        errno = 0;
        messlog2(0, 0, "file_str: unknown operation %d/%d for %s", operation, where, path);
        return 1;
    }

    if (rm_lock(lock.release()) != 0) {
        messlog2(0, 0, "Error occurred while unlocking the file %s: %s\n", path, strerror(errno));
        result = 1;
    }
    return result;
}

int file_str(const char* path, const char* line, int operation, int where) {
    const char* lines[] = {line, nullptr};
    return file_strings(path, lines, operation, where);
}

int get_string_from_file(char* dst, size_t size, const char* path) {
    FilePtr in(fopen(path, "re"));
    if (!in) {
        messlog2(0, 0, "Unable to open file %s: %s\n", path, strerror(errno));
        return -1;
    }
    std::string line;
    bool hadNewline = false;
    if (!readLine(in.get(), line, hadNewline)) {
        if (ferror(in.get())) {
            messlog2(0, 0, "Unable to read line from file: %s\n", path);
            return -1;
        }
        if (size > 0) memset(dst, 0, size);
        return 0;
    }
    boost::algorithm::trim(line);
    if (line.size() >= size) {
        errno = 0;
        messlog2(0, 0, "The buffer too short\n");
        return -1;
    }
    memcpy(dst, line.c_str(), line.size() + 1);
    return 0;
}

int create_empty_file(const char* path) {
    UniqueFd fd(retryEintr([&] { return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }));
    if (!fd || ::close(fd.release()) != 0) {
        messlog2(0, 0, "Unable to truncate or create file %s: %s", path, strerror(errno));
        return -1;
    }
    return 0;
}
