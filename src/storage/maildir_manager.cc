#include "storage/maildir_manager.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include "util/dir_sync.h"
#include "util/errors.h"
#include "panel/kvo_conf.h"
#include "util/unique_fd.h"
#include "util/raii.h"
#include "util/strings.h"

namespace fs = boost::filesystem;

namespace tavro::mail {

namespace {

// The folders of a mail home, parents first; the delivery agent and the
// IMAP/POP server expect every one of them.
const char* const kHomeFolders[] = {
    "Maildir",       "Maildir/tmp",       "Maildir/new",       "Maildir/cur", "Maildir/.Spam",
    "Maildir/.Spam/tmp", "Maildir/.Spam/new", "Maildir/.Spam/cur", "@attachments",
};

// The mark a rename leaves in the home it moves ("<old>\n<new>\n") until the
// whole change, credentials and handlers included, is made: a rerun after a
// kill finds the home moved and the mark, and finishes the change.
constexpr const char* kRenameMark = ".renaming";

constexpr mode_t kDomainRootMode = 0750;
constexpr mode_t kHomeMode = 0700;
constexpr mode_t kCreationUmask = 077;

[[noreturn]] void throwFs(const char* what, const fs::path& path, int err = errno) {
    throw fs::filesystem_error(what, path, boost::system::error_code(err, boost::system::system_category()));
}

using tavro::printable;
using tavro::UmaskScope;

// Creates folder (relative to the open home), gives it to uid:gid 0700 and
// returns it open. The mail home belongs to popuser, so every component is
// opened without following a link: a link planted there must not make root
// create or chown anything outside the home.
UniqueFd makeHomeFolder(int homeFd, const fs::path& home, const std::string& folder, uid_t uid, gid_t gid) {
    UniqueFd parent;
    int at = homeFd;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type slash = folder.find('/', start);
        std::string name = folder.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        fs::path shown = home / folder.substr(0, slash);
        bool last = slash == std::string::npos;
        if (last && retryEintr([&] { return ::mkdirat(at, name.c_str(), kHomeMode); }) != 0 && errno != EEXIST)
            throwFs("create_directory", shown);
        UniqueFd next(retryEintr([&] {
            return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }));
        if (!next) throwFs(errno == ELOOP || errno == ENOTDIR ? "not a plain directory" : "open", shown);
        if (last) {
            if (retryEintr([&] { return ::fchown(next.get(), uid, gid); }) != 0) throwFs("chown", shown);
            if (retryEintr([&] { return ::fchmod(next.get(), kHomeMode); }) != 0) throwFs("chmod", shown);
            return next;
        }
        parent = std::move(next);
        at = parent.get();
        start = slash + 1;
    }
}

// A rename or mkdir in a directory lasts through a power loss only once the
// directory itself is synced.
void syncOrThrow(const fs::path& dir) {
    if (tavro::syncDirectory(dir.string()) != 0) throwFs("fsync", dir);
}
void syncOrThrow(int dirFd, const fs::path& shown) {
    if (tavro::syncDirectory(dirFd) != 0) throwFs("fsync", shown);
}
void syncParentOrThrow(const fs::path& path) { syncOrThrow(path.parent_path()); }

// Sets path aside as path + ".TavroSaved." + its inode number; "" when there
// is nothing at path. With sync the directory holding both names is synced
// after the rename; a tree set aside only to be removed at once needs none.
std::string backupTree(const fs::path& path, bool sync) {
    struct stat st;
    if (retryEintr([&] { return ::stat(path.c_str(), &st); }) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::string();
        throw fs::filesystem_error("rename", path, fs::path(),
                                   boost::system::error_code(errno, boost::system::system_category()));
    }
    fs::path backup = path.string() + kBackupInfix + std::to_string(st.st_ino);
    fs::rename(path, backup);
    if (sync) syncParentOrThrow(backup);
    return backup.string();
}

// Refuses a path that exists as anything but a directory of its own: a
// link in the mail names directory must not make root create, chown or
// chmod anything where it points.
void requirePlainDirectoryIfPresent(const fs::path& path) {
    struct stat st;
    if (retryEintr([&] { return ::lstat(path.c_str(), &st); }) != 0) {
        if (errno == ENOENT) return;
        throwFs("lstat", path);
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
        throwFs("not a plain directory", path);
    }
}

void removeTreeIfPresent(const fs::path& path) {
    if (fs::exists(fs::symlink_status(path))) fs::remove_all(path);
}

}  // namespace

bool isSafePathComponent(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string("/\n\r\0", 4)) == std::string::npos;
}

void checkPathComponent(const std::string& name, const char* what) {
    if (!isSafePathComponent(name))
        throw std::invalid_argument(std::string("invalid ") + what + " '" + printable(name) + "'");
}

std::string mailnamesDir() { return kvoConfGetDefaultByIndex(TAVRO_MAILNAMES_D); }

void MaildirManager::init() {
    errno = 0;
    struct passwd* pw = ::getpwnam(kMailUser);
    if (!pw) throw SystemError(std::string("user ") + kMailUser + " not found", errno ? errno : ENOENT);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
}

std::string MaildirManager::getDomainRoot(const std::string& domain) const {
    return (fs::path(mailnamesDir()) / getDomainRelativeRoot(domain)).string();
}

std::string MaildirManager::getDomainRelativeRoot(const std::string& domain) const {
    checkPathComponent(domain, "domain name");
    return fs::path(domain).string();
}

std::string MaildirManager::getMailnameHome(const std::string& domain, const std::string& mailname) const {
    return (fs::path(mailnamesDir()) / getMailnameRelativeHome(domain, mailname)).string();
}

std::string MaildirManager::getMailnameRelativeHome(const std::string& domain,
                                                    const std::string& mailname) const {
    checkPathComponent(domain, "domain name");
    checkPathComponent(mailname, "mail name");
    return (fs::path(domain) / mailname).string();
}

void MaildirManager::createDomainRoot(const std::string& domain) {
    fs::path root = getDomainRoot(domain);
    UmaskScope mask(kCreationUmask);
    requirePlainDirectoryIfPresent(root);
    fs::create_directories(root);
    if (retryEintr([&] { return ::chown(root.c_str(), 0, gid_); }) != 0) throwFs("chown", root);
    if (retryEintr([&] { return ::chmod(root.c_str(), kDomainRootMode); }) != 0) throwFs("chmod", root);
    // Its owner and mode, and its name in the mail names directory.
    syncOrThrow(root);
    syncParentOrThrow(root);
}

std::string MaildirManager::backupDomainRoot(const std::string& domain) {
    return backupTree(getDomainRoot(domain), true);
}

void MaildirManager::removeDomainRoot(const std::string& domain) {
    fs::path root = getDomainRoot(domain);
    fs::path target;
    try {
        target = backupTree(root, false);
    } catch (const std::exception&) {
        target.clear();  // could not set it aside: remove it where it is
    }
    if (target.empty()) target = root;
    removeTreeIfPresent(target);
    // A removal killed after setting the root aside left it under its
    // backup name; the rerun takes that away too.
    const std::string leftover = root.filename().string() + kBackupInfix;
    for (const auto& entry : fs::directory_iterator(root.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, leftover.size(), leftover) == 0 && name.size() > leftover.size() &&
            name.find_first_not_of("0123456789", leftover.size()) == std::string::npos)
            removeTreeIfPresent(entry.path());
    }
}

void MaildirManager::createMailnameHome(const std::string& domain, const std::string& mailname) {
    fs::path home = getMailnameHome(domain, mailname);
    UmaskScope mask(kCreationUmask);
    requirePlainDirectoryIfPresent(home.parent_path());
    requirePlainDirectoryIfPresent(home);
    bool existed = fs::exists(fs::symlink_status(home));
    const bool rootExisted = fs::exists(fs::symlink_status(home.parent_path()));
    fs::create_directories(home);
    try {
        UniqueFd homeFd(retryEintr(
            [&] { return ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
        if (!homeFd) throwFs("open", home);
        if (retryEintr([&] { return ::fchown(homeFd.get(), uid_, gid_); }) != 0) throwFs("chown", home);
        if (retryEintr([&] { return ::fchmod(homeFd.get(), kHomeMode); }) != 0) throwFs("chmod", home);
        std::vector<UniqueFd> folders;
        for (const char* folder : kHomeFolders)
            folders.push_back(makeHomeFolder(homeFd.get(), home, folder, uid_, gid_));
        // Durable before this returns, so the records written next never
        // point to a home a power loss took away: each folder (its owner,
        // mode and entries) deepest first, then the home and the directories
        // holding it.
        for (std::size_t i = folders.size(); i-- > 0;) syncOrThrow(folders[i].get(), home / kHomeFolders[i]);
        syncOrThrow(homeFd.get(), home);
        syncParentOrThrow(home);
        if (!rootExisted) syncParentOrThrow(home.parent_path());
    } catch (...) {
        // A half-built new home goes; an existing one keeps its mail.
        if (!existed) {
            int saved = errno;
            boost::system::error_code ignored;
            fs::remove_all(home, ignored);
            errno = saved;
        }
        throw;
    }
}

void MaildirManager::renameMailnameHome(const std::string& domain, const std::string& oldName,
                                        const std::string& newName) {
    const fs::path from = getMailnameHome(domain, oldName);
    UniqueFd home(retryEintr([&] { return ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!home) throwFs("rename", from);
    // The home belongs to popuser: a file planted under the mark's name is
    // removed, never written through.
    if (::unlinkat(home.get(), kRenameMark, 0) != 0 && errno != ENOENT) throwFs("unlink", from / kRenameMark);
    UniqueFd mark(retryEintr([&] {
        return ::openat(home.get(), kRenameMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    const std::string text = oldName + "\n" + newName + "\n";
    if (!mark || ::write(mark.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(mark.get()) != 0 || tavro::syncDirectory(home.get()) != 0)
        throwFs("write", from / kRenameMark);
    const fs::path to = getMailnameHome(domain, newName);
    fs::rename(from, to);
    syncParentOrThrow(to);
    if (from.parent_path() != to.parent_path()) syncParentOrThrow(from);
}

bool MaildirManager::renameInterrupted(const std::string& domain, const std::string& oldName,
                                       const std::string& newName) const {
    if (fs::symlink_status(getMailnameHome(domain, oldName)).type() != fs::file_not_found) return false;
    const fs::path to = getMailnameHome(domain, newName);
    UniqueFd home(retryEintr([&] { return ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!home) return false;
    UniqueFd mark(retryEintr([&] { return ::openat(home.get(), kRenameMark, O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!mark) return false;
    const std::string expected = oldName + "\n" + newName + "\n";
    std::string text(expected.size() + 1, '\0');
    const ssize_t n = ::read(mark.get(), &text[0], text.size());
    return n == static_cast<ssize_t>(expected.size()) && text.compare(0, expected.size(), expected) == 0;
}

void MaildirManager::finishRename(const std::string& domain, const std::string& newName) {
    const fs::path to = getMailnameHome(domain, newName);
    UniqueFd home(retryEintr([&] { return ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!home) throwFs("open", to);
    if (::unlinkat(home.get(), kRenameMark, 0) != 0 && errno != ENOENT) throwFs("unlink", to / kRenameMark);
}

std::string MaildirManager::backupMailnameHome(const std::string& domain, const std::string& mailname) {
    return backupTree(getMailnameHome(domain, mailname), true);
}

void MaildirManager::removeMailnameHome(const std::string& domain, const std::string& mailname) {
    removeTreeIfPresent(getMailnameHome(domain, mailname));
}

}  // namespace tavro::mail
