#include "storage/attachments.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "storage/maildir_manager.h"
#include "util/dir_sync.h"
#include "util/files.h"
#include "util/idn.h"
#include "util/log.h"
#include "util/raii.h"
#include "util/unique_fd.h"

namespace {

using tavro::DirOwner;
using tavro::ErrnoSaver;
using tavro::UniqueFd;
using tavro::retryEintr;

constexpr mode_t kAttachmentMode = 0644;
constexpr std::size_t kCopyBlock = 64 * 1024;
constexpr long long kBlockSize = 512;
constexpr int kTempAttempts = 100;

// The ASCII form of domain; a name that cannot be converted ends the program.
std::string asciiDomain(const char* domain) {
    char* ascii = idn_toascii(domain);
    if (!ascii) messlog_plain(1, "idn_toascii() failed: %s", idn_strerror(idn_errno));
    std::string result(ascii);
    free(ascii);
    return result;
}

// Opens one directory below dirfd without following a link at name.
int openSubdir(int dirfd, const char* name) {
    return retryEintr([&] { return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
}

// Opens the mail names directory / domain / mail name / "@attachments",
// refusing a link at any of the last three; -1 with errno set on failure.
// The mail user owns the mail home, so a link planted there must not lead
// root out of it.
int openAttachmentDir(const std::string& domain, const std::string& mailname) {
    if (!tavro::mail::isSafePathComponent(domain) || !tavro::mail::isSafePathComponent(mailname)) {
        errno = EINVAL;
        return -1;
    }
    UniqueFd top(retryEintr([&] {
        return open(tavro::mail::mailnamesDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }));
    if (!top) return -1;
    UniqueFd dom(openSubdir(top.get(), domain.c_str()));
    if (!dom) return -1;
    UniqueFd home(openSubdir(dom.get(), mailname.c_str()));
    if (!home) return -1;
    return openSubdir(home.get(), tavro::mail::kAttachmentsName);
}

// A directory stream over fd, which it then owns; null (fd closed) on failure.
DirOwner streamOf(UniqueFd fd) {
    if (!fd) return nullptr;
    DirOwner dir(fdopendir(fd.get()));
    if (dir) fd.release();
    return dir;
}

// Closes a listing's stream; 0, or -1 after the report.
int closeListing(DirOwner dir) {
    if (closedir(dir.release()) == 0) return 0;
    messlog2(0, 0, "Unable to close dir: %s\n", strerror(errno));
    return -1;
}

std::string attachmentDir(const std::string& domain, const char* mailname) {
    return tavro::mail::mailnamesDir() + "/" + domain + "/" + mailname + "/" + tavro::mail::kAttachmentsName;
}

int writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = retryEintr([&] { return write(fd, data, size); });
        if (n < 0) return -1;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Copies the regular file source into dirfd as name: written under a fresh
// temporary name, synced and renamed over name (then dirfd synced), so
// readers see the old file or the whole new one and a link planted at name
// is replaced, not followed.
int copyInto(const char* source, int dirfd, const char* name) {
    UniqueFd in(retryEintr([&] { return open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (!in) return -1;
    struct stat st;
    if (fstat(in.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // ".<name>.<pid>.<random>" of a writer killed before its rename.
    const std::string ours = "." + std::string(name) + ".";
    tavro::removeDeadWritersFiles(dirfd, [&ours](const std::string& file) -> long {
        if (file.size() <= ours.size() || file.compare(0, ours.size(), ours) != 0) return 0;
        const std::string rest = file.substr(ours.size());  // "<pid>.<random>"
        const size_t dot = rest.find('.');
        if (dot == std::string::npos || dot == 0 || rest.find_first_not_of("0123456789.") != std::string::npos ||
            rest.find('.', dot + 1) != std::string::npos)
            return 0;
        return std::strtol(rest.c_str(), nullptr, 10);
    });
    std::random_device seed;
    std::mt19937 random(seed());
    std::string temp;
    UniqueFd out;
    for (int i = 0; i < kTempAttempts && !out; ++i) {
        temp = "." + std::string(name) + "." + std::to_string(getpid()) + "." + std::to_string(random());
        out.reset(retryEintr([&] {
            return openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kAttachmentMode);
        }));
        if (!out && errno != EEXIST) return -1;
    }
    if (!out) return -1;
    // One cleanup for every failure after the temporary file exists.
    auto fail = [&] {
        ErrnoSaver keep;
        out.reset();
        unlinkat(dirfd, temp.c_str(), 0);
        return -1;
    };
    char buf[kCopyBlock];
    for (;;) {
        ssize_t n = retryEintr([&] { return read(in.get(), buf, sizeof buf); });
        if (n < 0) return fail();
        if (n == 0) break;
        if (writeAll(out.get(), buf, static_cast<std::size_t>(n)) != 0) return fail();
    }
    // The umask must not narrow what the mail services have to read.
    if (fchmod(out.get(), kAttachmentMode) != 0 || fsync(out.get()) != 0) return fail();
    if (close(out.release()) != 0) return fail();
    if (renameat(dirfd, temp.c_str(), dirfd, name) != 0) return fail();
    // The new name lasts through a power loss once the directory is synced.
    return tavro::syncDirectory(dirfd);
}

}  // namespace

namespace tavro::mail {

bool isAttachmentName(const char* name) {
    if (!name || !*name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
        if (*p == '/' || *p < 0x20 || *p == 0x7f) return false;
    return true;
}

}  // namespace tavro::mail

int add_attachment(const char* mailname, const char* domain, const char* source, const char* name) {
    const std::string ascii = asciiDomain(domain);
    const std::string target = attachmentDir(ascii, mailname) + "/" + name;
    errno = 0;
    UniqueFd dir(tavro::mail::isAttachmentName(name) ? openAttachmentDir(ascii, mailname) : (errno = EINVAL, -1));
    if (!dir || copyInto(source, dir.get(), name) != 0) {
        messlog2(0, 0, "Unable to copy the attachment file %s to %s\n", source, target.c_str());
        return -1;
    }
    return 0;
}

int remove_attachment(const char* mailname, const char* domain, const char* name) {
    const std::string ascii = asciiDomain(domain);
    const std::string path = attachmentDir(ascii, mailname) + "/" + name;
    int rc = -1;
    if (!tavro::mail::isAttachmentName(name)) {
        errno = EINVAL;
    } else {
        UniqueFd dir(openAttachmentDir(ascii, mailname));
        // No attachment directory means no attachment to remove.
        if (!dir) rc = errno == ENOENT ? 0 : -1;
        else rc = unlinkat(dir.get(), name, 0) == 0 || errno == ENOENT ? 0 : -1;
    }
    if (rc != 0) {
        messlog2(0, 0, "Unable to delete the attachment file %s: %s\n", path.c_str(), strerror(errno));
    }
    return rc;
}

int list_attachments(const char* mailname, const char* domain, bool inBlocks, bool fullname) {
    const std::string ascii = asciiDomain(domain);
    if (!mailname || !*mailname) messlog_plain(1, "MailName empty for domain '%s'", ascii.c_str());
    const std::string dirPath = attachmentDir(ascii, mailname);
    DirOwner dir = streamOf(UniqueFd(openAttachmentDir(ascii, mailname)));
    if (!dir) {
        messlog2(0, 0, "Unable to open dir %s: %s\n", dirPath.c_str(), strerror(errno));
        return -1;
    }
    const int dirfd = ::dirfd(dir.get());
    while (struct dirent* entry = readdir(dir.get())) {
        const std::string path = dirPath + "/" + entry->d_name;
        struct stat st;
        if (fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            messlog2(0, 0, "stat %s failed: %s", path.c_str(), strerror(errno));
            return -1;
        }
        // Attachments are plain files; a link is not followed out of the home.
        if (!S_ISREG(st.st_mode)) continue;
        const long long size = inBlocks ? static_cast<long long>(st.st_blocks) * kBlockSize
                                        : static_cast<long long>(st.st_size);
        std::printf("%s\t%lld\n", fullname ? path.c_str() : entry->d_name, size);
    }
    std::fflush(stdout);
    return closeListing(std::move(dir));
}

int list_all_attachments(const char* domain, bool inBlocks, bool fullname) {
    const std::string ascii = asciiDomain(domain);
    const std::string root = tavro::mail::mailnamesDir() + "/" + ascii;
    UniqueFd top(retryEintr([&] {
        return open(tavro::mail::mailnamesDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }));
    UniqueFd fd;
    if (top && tavro::mail::isSafePathComponent(ascii)) fd.reset(openSubdir(top.get(), ascii.c_str()));
    else if (top) errno = EINVAL;
    DirOwner dir = streamOf(std::move(fd));
    if (!dir) {
        messlog2(0, 0, "Unable to open dir %s: %s\n", root.c_str(), strerror(errno));
        return -1;
    }
    const int dirfd = ::dirfd(dir.get());
    while (struct dirent* entry = readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat st;
        if (fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        // A home without a listing is reported there and does not fail the whole.
        list_attachments(entry->d_name, ascii.c_str(), inBlocks, fullname);
    }
    return closeListing(std::move(dir));
}
