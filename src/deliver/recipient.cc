/*
 * Turns a recipient address into the parts delivery needs. splitAddress checks the local part and
 * the domain through boxwarden's mail-name validators. splitExtension then cuts an address
 * extension off the local part. findHomeEntry resolves the remaining name to a real directory in
 * the domain's directory, first by exact name and then by a case-blind scan. extensionEnvironment
 * builds the qmail-style EXT and HOST variables from the extension and a host.
 */
#include "deliver/recipient.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include "postfix/validators.h"
#include "util/unique_fd.h"

namespace boxwarden::deliver {

namespace {

namespace validators = tavro::mail::postfix::mailname_validators;

// Whether dir/entry is a directory itself, no symbolic link to one.
bool isHomeDirectory(int dirFd, const std::string& entry) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a symbolic link to a directory fail S_ISDIR, so such a link never
    // counts as a home.
    return ::fstatat(dirFd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool equalIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool splitAddress(const std::string& address, std::string& local_r, std::string& domain_r) {
    // The last "@" splits, so any earlier "@" stays in the local part for the validator to judge.
    const auto at = address.rfind('@');
    if (at == std::string::npos) return false;
    // The validators report a rejection by throwing, which becomes false here; local_r may already
    // be set when false is returned.
    try {
        local_r = address.substr(0, at);
        validators::checkMailName(local_r);
        domain_r = validators::asciiDomainName(address.substr(at + 1));
        return !domain_r.empty() && domain_r.find('/') == std::string::npos && domain_r[0] != '.';
    } catch (...) {
        return false;
    }
}

bool splitExtension(const std::string& local, const std::string& delimiters, std::string& name_r,
                    std::string& extension_r) {
    if (delimiters.empty()) return false;
    const auto at = local.find_first_of(delimiters);
    // A delimiter in first place leaves no name, so "-bob" with "-" is refused.
    if (at == std::string::npos || at == 0) return false;
    name_r = local.substr(0, at);
    // The extension may be empty: "bob-" gives name "bob" and extension "".
    extension_r = local.substr(at + 1);
    return true;
}

HomeLookup findHomeEntry(const std::string& domainDir, const std::string& name, std::string& entry_r) {
    // The name is a checked mail name: no "/", never "." or "..".
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return HomeLookup::Missing;
    tavro::UniqueFd dirFd(::open(domainDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd) return HomeLookup::Missing;
    // The exact spelling is tried first, so the common case needs no directory scan.
    if (isHomeDirectory(dirFd.get(), name)) {
        entry_r = name;
        return HomeLookup::Found;
    }
    DIR* dir = ::fdopendir(dirFd.get());
    if (dir == nullptr) return HomeLookup::Missing;
    // fdopendir now owns the descriptor, so UniqueFd must not close it as well.
    dirFd.release();  // closedir closes it
    std::vector<std::string> matches;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string candidate = entry->d_name;
        if (candidate == "." || candidate == ".." || !equalIgnoringCase(candidate, name)) continue;
        if (isHomeDirectory(::dirfd(dir), candidate)) matches.push_back(candidate);
    }
    ::closedir(dir);
    // Ambiguous when, for example, both "Bob" and "BOB" are home directories.
    if (matches.size() > 1) return HomeLookup::Ambiguous;
    if (matches.empty()) return HomeLookup::Missing;
    entry_r = matches.front();
    return HomeLookup::Found;
}

std::vector<std::string> extensionEnvironment(const std::string& extension, const std::string& host) {
    std::vector<std::string> env = {"EXT=" + extension};
    std::string::size_type at = 0;
    for (int n = 2; n <= 4; ++n) {
        // Once npos is reached it stays. For "a-b-c", EXT2 is "b-c", EXT3 is "c" and EXT4 is "".
        at = at == std::string::npos ? at : extension.find('-', at);
        env.push_back("EXT" + std::to_string(n) + "=" +
                      (at == std::string::npos ? std::string() : extension.substr(++at)));
    }
    // Without one more dot, qmail keeps the part it had.
    std::string::size_type end = host.size();
    for (int n = 2; n <= 4; ++n) {
        // For "mx.mail.example.org", HOST2 is "mx.mail.example", HOST3 is "mx.mail" and HOST4 is
        // "mx". For "a.b", HOST3 and HOST4 stay "a".
        const auto dot = end == 0 ? std::string::npos : host.rfind('.', end - 1);
        if (dot != std::string::npos) end = dot;
        env.push_back("HOST" + std::to_string(n) + "=" + host.substr(0, end));
    }
    return env;
}

}  // namespace boxwarden::deliver
