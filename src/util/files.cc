#include "util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/trim.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "util/atomic_replace.h"
#include "util/errors.h"
#include "util/lock.h"
#include "util/log.h"
#include "util/unique_fd.h"
#include "util/raii.h"

using tavro::ReplaceAttributes;
using tavro::ReplaceFailure;
using tavro::retryEintr;
using tavro::UniqueFd;

namespace {

constexpr size_t kCopyBlock = 4096;

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

using DirPtr = tavro::DirOwner;

// Releases a file_lock_t when it goes out of scope unless released by hand.
struct LockCloser {
    void operator()(file_lock_t* lock) const { rm_lock(lock); }
};
using LockPtr = std::unique_ptr<file_lock_t, LockCloser>;

// Writes all of buf, continuing after partial writes. 0, or -1 with errno.
int writeAll(int fd, const char* buf, size_t len) {
    while (len > 0) {
        ssize_t n = retryEintr([&] { return ::write(fd, buf, len); });
        if (n < 0) return -1;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// "a/b///" -> "a/b"; "/" stays "/". Without this, lstat of "link/" would
// look through a symbolic link.
std::string stripTrailingSlashes(const char* path) {
    std::string p(path ? path : "");
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::pair<std::string, int> createTemp(const std::string& prefix) {
    std::string tmpl = prefix + "XXXXXX";
    int fd = mkostemp(&tmpl[0], O_CLOEXEC);
    if (fd < 0) {
        int saved = errno;
        throw tavro::SystemError("mkstemp() failed: " + tmpl, saved);
    }
    return {tmpl, fd};
}

}  // namespace

namespace tavro {

TmpFileBase::TmpFileBase(const std::pair<std::string, int>& created)
    : path_(created.first), buf_(created.second, std::ios::out, 2048) {}

TmpFile::TmpFile(const std::string& prefix, bool autoclean)
    : TmpFileBase(createTemp(prefix)), std::ostream(&buf_), autoclean(autoclean) {}

TmpFile::~TmpFile() {
    if (autoclean && unlink(path_.c_str()) != 0) {
        int saved = errno;
        fprintf(stderr, "TmpFile autoclean failed: %s\n", strerror(saved));
    }
    if (buf_.is_open()) buf_.close();
}

void TmpFile::close() {
    if (!buf_.is_open()) return;
    if (!buf_.close()) setstate(std::ios::failbit);
}

void TmpFile::commit(const std::string& target) {
    flush();
    if (fail() || !buf_.is_open()) throw SystemError("write " + path_, errno ? errno : EIO);
    const ReplaceFailure failure =
        replaceAtomically(fd(), path_, target, ReplaceAttributes::fromTarget, nullptr, [this] {
            errno = 0;
            close();
            if (!fail()) return true;
            if (errno == 0) errno = EIO;
            return false;
        });
    // Renamed, or removed by the failed replacement: nothing left to clean.
    autoclean = false;
    if (failure) throw SystemError(std::string(failure.step) + " " + failure.path, failure.error);
}

AutocleanOFStream::AutocleanOFStream(const std::string& path)
    : std::ofstream(path, std::ios::out | std::ios::trunc), path_(path) {}

AutocleanOFStream::~AutocleanOFStream() {
    if (!committed_) {
        int saved = errno;
        unlink(path_.c_str());
        errno = saved;
    }
    // Through the buffer: a failing close must not throw from a destructor
    // even when the stream has exceptions enabled.
    rdbuf()->close();
}

void AutocleanOFStream::commit(const std::string& target) {
    errno = 0;
    bool written = !fail() && is_open() && rdbuf()->close() != nullptr;
    if (!written) throw SystemError("write " + path_, errno ? errno : EIO);
    UniqueFd fd(retryEintr([&] { return ::open(path_.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd) throw SystemError("open " + path_);
    const ReplaceFailure failure =
        replaceAtomically(fd.get(), path_, target, ReplaceAttributes::fromTarget, nullptr,
                          [&fd] { return ::close(fd.release()) == 0; });
    if (failure) throw SystemError(std::string(failure.step) + " " + failure.path, failure.error);
    committed_ = true;
}

}  // namespace tavro

int copy_file_atomic(const char* src, const char* dst, uid_t uid, gid_t gid, mode_t mode) {
    std::string tmp = std::string(dst) + ".XXXXXX";
    UniqueFd out;
    // A failure removes the temporary file before the program ends, so no
    // half-written copy is left next to dst.
    auto fatal = [&](const char* what) {
        int saved = errno;
        if (out) {
            out.reset();
            unlink(tmp.c_str());
        }
        errno = saved;
        messlog2(1, 0, "copy_file_atomic(%s -> %s): %s", src, dst, what);
    };

    UniqueFd in(retryEintr([&] { return open(src, O_RDONLY | O_CLOEXEC); }));
    if (!in) fatal("open failed");
    out.reset(mkostemp(&tmp[0], O_CLOEXEC));
    if (!out) fatal("mkstemp failed");

    char buf[kCopyBlock];
    for (;;) {
        ssize_t n = retryEintr([&] { return read(in.get(), buf, sizeof buf); });
        if (n < 0) fatal("read failed");
        if (n == 0) break;
        if (writeAll(out.get(), buf, static_cast<size_t>(n)) != 0) fatal("write failed");
    }
    in.reset();
    struct stat wanted {};
    wanted.st_uid = uid;
    wanted.st_gid = gid;
    wanted.st_mode = mode;
    const int outFd = out.get();
    const ReplaceFailure failure = replaceAtomically(outFd, tmp, dst, ReplaceAttributes::given, &wanted,
                                                     [&out] { return ::close(out.release()) == 0; });
    if (failure) {
        const std::string step = failure.step;
        // The data not reaching the disk is a failed flush.
        const char* what = step == "chown"   ? "chown failed"
                           : step == "chmod" ? "chmod failed"
                           : step == "rename" ? "rename failed"
                                              : "flush failed";
        messlog2(1, 0, "copy_file_atomic(%s -> %s): %s", src, dst, what);
    }
    return 0;
}

int copy_file(const char* src, const char* dst) {
    if (strcmp(src, dst) == 0) return 0;
    LockPtr lock(mk_lock(dst, 1));
    if (!is_locked(lock.get())) {
        messlog2(0, 0, "Error occurred while locking the file %s\n", dst);
        return 1;
    }

    UniqueFd in(retryEintr([&] { return open(src, O_RDONLY | O_CLOEXEC); }));
    if (!in) {
        messlog2(0, 0, "Unable to open file %s: %s", src, strerror(errno));
        return 1;
    }
    struct stat st;
    if (fstat(in.get(), &st) != 0) {
        tavro_log(TAVRO_LOG_ERR, "Unable to get info for file '%s': %s", src, strerror(errno));
        return 1;
    }
    const bool toStdout = strcmp(dst, "-") == 0;
    UniqueFd out;
    if (!toStdout) {
        out.reset(retryEintr([&] {
            return open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
        }));
        if (!out) {
            messlog2(0, 0, "Unable to open file %s: %s", dst, strerror(errno));
            return 1;
        }
    }
    const int outFd = toStdout ? STDOUT_FILENO : out.get();

    char buf[kCopyBlock];
    for (;;) {
        ssize_t n = retryEintr([&] { return read(in.get(), buf, sizeof buf); });
        if (n < 0) {
            messlog2(0, 0, "Error while copying file %s to %s: %s", src, dst, strerror(errno));
            return 1;
        }
        if (n == 0) break;
        if (writeAll(outFd, buf, static_cast<size_t>(n)) != 0) {
            messlog2(0, 0, "Unable to copy file %s to %s: %s\n", src, dst, strerror(errno));
            return 1;
        }
    }
    if (!toStdout && ::close(out.release()) != 0) {
        messlog2(0, 0, "Unable to close file %s: %s\n", dst, strerror(errno));
        return 1;
    }
    if (::close(in.release()) != 0) {
        messlog2(0, 0, "Unable to close file %s: %s\n", src, strerror(errno));
        return 1;
    }
    if (rm_lock(lock.release()) != 0) messlog2(0, 0, "Error occurred while unlocking the file %s\n", dst);
    return 0;
}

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
        if (std::string(failure.step) == "rename")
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
    exit(1);  // not reached: messlog2 ends the program for a non-zero status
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
