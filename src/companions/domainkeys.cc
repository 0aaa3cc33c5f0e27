#include "companions/domainkeys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "storage/maildir_manager.h"
#include "util/files.h"
#include "util/log.h"
#include "util/names.h"
#include "util/strings.h"
#include "util/system.h"
#include "util/unique_fd.h"

namespace dk = tavro::mail::domainkeys;

namespace {

constexpr std::size_t kMaxPath = 4096;
constexpr const char* kListDelimiters = ",";

// Names in messages stay on one line.
std::string printable(const char* text) { return tavro::printable(text); }

// The lower-cased, checked names of a comma-separated list, in order;
// false (after a warning) when the list cannot be split, names nothing, or
// holds a name that is not a host name.
bool domainNames(const char* list, std::vector<std::string>& names) {
    StringArray pieces(string_split(list ? list : "", kListDelimiters));
    if (!pieces) {
        messlog_plain(0, "cannot split domains list '%s'\n", list ? list : "");
        return false;
    }
    for (char** piece = pieces.get(); *piece; ++piece) {
        // A trailing comma leaves an empty piece; it names no domain.
        if (!**piece) continue;
        MallocString lower(strtolower_dynamic(*piece));
        if (!lower) {
            messlog_plain(0, "cannot convert %s to lower case", *piece);
            return false;
        }
        if (!tavro::isHostName(lower.get())) {
            messlog_plain(0, "Invalid domain name '%s'", printable(*piece).c_str());
            return false;
        }
        names.push_back(lower.get());
    }
    if (names.empty()) {
        messlog_plain(0, "No domain name given in '%s'", list ? list : "");
        return false;
    }
    return true;
}

// The key directory of a checked name, or "" after a warning.
std::string keyDirectory(const std::string& name) {
    std::string dir = std::string(dk::kRoot) + "/" + name;
    if (dir.size() >= kMaxPath) {
        messlog_plain(0, "Domain name '%s' is too long to be stored in %s", name.c_str(), dk::kRoot);
        return "";
    }
    return dir;
}

std::string keyFile(const std::string& name) {
    std::string path = std::string(dk::kRoot) + "/" + name + "/" + dk::kKeyFileName;
    if (path.size() >= kMaxPath) {
        messlog_plain(0, "File name '%s' is too long to be stored in %s/%s", dk::kKeyFileName, dk::kRoot,
                      name.c_str());
        return "";
    }
    return path;
}

}  // namespace


int set_domain_key(const char* domains, const char* keyFileName) {
    // The panel names the key file; a symbolic link there must not make root
    // copy some other file into the store.
    tavro::UniqueFd key(tavro::retryEintr(
        // O_NONBLOCK: a FIFO there would otherwise stall the open forever.
        [&] { return ::open(keyFileName ? keyFileName : "", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (!key) {
        messlog_plain(0, "No source file '%s': %s", keyFileName ? keyFileName : "", std::strerror(errno));
        return -1;
    }
    struct stat st;
    if (::fstat(key.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        messlog_plain(0, "No source file '%s': %s", keyFileName, "not a regular file");
        return -1;
    }
    const gid_t group = tavro_ugid(tavro::mail::kMailUser, 1);

    std::vector<std::string> names;
    if (!domainNames(domains, names)) return -1;
    // A key directory that is a link or no directory would take the key
    // wherever it points: refused for the whole list before any copy.
    for (const std::string& name : names) {
        const std::string dir = keyDirectory(name);
        struct stat dirSt;
        if (!dir.empty() && ::lstat(dir.c_str(), &dirSt) == 0 && !S_ISDIR(dirSt.st_mode)) {
            messlog_plain(0, "Refusing to store a key in %s: not a plain directory", dir.c_str());
            return -1;
        }
    }
    int result = 0;
    for (const std::string& name : names) {
        const std::string dir = keyDirectory(name);
        const std::string path = keyFile(name);
        if (dir.empty() || path.empty()) {
            result = -1;
            continue;
        }
        make_dir_p(dir.c_str(), 0, 0, dk::kKeyDirMode);
        // Writers of one key take turns on its directory, so a temporary copy
        // found there belongs to a run that was killed: it goes.
        tavro::UniqueFd dirFd(tavro::retryEintr(
            [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
        if (!dirFd || tavro::retryEintr([&] { return ::flock(dirFd.get(), LOCK_EX); }) != 0) {
            messlog_plain(0, "Unable to lock %s: %s", dir.c_str(), std::strerror(errno));
            result = -1;
            continue;
        }
        tavro::removeKilledTemporaries(path + ".");
        if (::lseek(key.get(), 0, SEEK_SET) != 0) {
            messlog_plain(0, "No source file '%s': %s", keyFileName, std::strerror(errno));
            return -1;
        }
        copy_fd_atomic(key.get(), keyFileName, path.c_str(), 0, group, dk::kKeyFileMode);
    }
    return result;
}

int remove_domain_key(const char* domains) {
    std::vector<std::string> names;
    if (!domainNames(domains, names)) return -1;
    int result = 0;
    for (const std::string& name : names) {
        const std::string dir = keyDirectory(name);
        if (dir.empty()) {
            result = -1;
            continue;
        }
        rm_tree(dir.c_str(), 1);
    }
    return result;
}

char* get_domainkeys_file(const char* domain) {
    if (!domain) return nullptr;
    if (std::strchr(domain, ',')) {
        messlog_plain(0, "Invalid domain name '%s'", printable(domain).c_str());
        return nullptr;
    }
    std::vector<std::string> names;
    if (!domainNames(domain, names)) return nullptr;
    const std::string path = keyFile(names.front());
    return path.empty() ? nullptr : strdup(path.c_str());
}

bool domainkeys_enabled(const char* domain) {
    MallocString path(get_domainkeys_file(domain));
    struct stat st;
    return path && ::lstat(path.get(), &st) == 0 && S_ISREG(st.st_mode);
}

int clone_domain_key(const char* source, const char* targets) {
    MallocString path(get_domainkeys_file(source));
    if (!path) {
        messlog_plain(0, "Cannot get domainkeys key file for %s", source ? source : "(null)");
        return -1;
    }
    struct stat st;
    if (::lstat(path.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return set_domain_key(targets, path.get());
}
