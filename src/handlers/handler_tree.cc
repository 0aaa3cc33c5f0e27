#include "handlers/handler_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/unique_fd.h"

namespace handler_tree {

using tavro::retryEintr;
using tavro::UniqueFd;

void logErr(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = vasprintf_safe(format, args);
    va_end(args);
    tavro_log(TAVRO_LOG_ERR, "%s", text);
    free(text);
}

// A malloc'd copy, or null after "Insufficient memory".
char* copyOut(const std::string& text) {
    char* copy = strdup(text.c_str());
    if (!copy) logErr("Insufficient memory");
    return copy;
}

bool tooLong(const std::string& path) { return path.size() >= PATH_MAX; }

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool isControl(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// text with control characters escaped, so a message stays one line.
std::string shownOnOneLine(const char* text) {
    std::string shown;
    for (const char* p = text ? text : "(null)"; *p; ++p) {
        if (isControl(*p)) {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(*p));
            shown += esc;
        } else {
            shown += *p;
        }
    }
    return shown;
}

// Refuses a value that would not stay one component of the tree.
bool checkComponent(const char* what, const char* text) { return handler_check_component(what, text) == 0; }

// The first line of path, trimmed, at most HANDLER_PARAM_MAX characters.
bool readParamFile(const std::string& path, std::string& value) {
    char buf[HANDLER_PARAM_MAX + 1];
    if (get_string_from_file(buf, sizeof buf, path.c_str()) != 0) return false;
    value = buf;
    return true;
}

// One line and a newline, mode 0644; an empty value leaves no file.
bool writeParamFile(const std::string& path, const std::string& value) {
    if (value.empty()) return true;
    UniqueFd fd(retryEintr([&] {
        return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    }));
    if (!fd) return false;
    std::string line = value + "\n";
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = retryEintr([&] { return write(fd.get(), line.data() + done, line.size() - done); });
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    if (fchmod(fd.get(), 0644) != 0 || retryEintr([&] { return fsync(fd.get()); }) != 0) return false;
    return ::close(fd.release()) == 0;
}

bool syncDir(const std::string& dir) {
    UniqueFd fd(retryEintr([&] { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    return fd && retryEintr([&] { return fsync(fd.get()); }) == 0;
}

// Creates dir and its missing parents below the store root, mode 0755,
// owner root. Returns false (errno set) when one cannot be made.
bool makeTreeDir(const std::string& dir) {
    std::string path;
    size_t pos = 0;
    while (pos != std::string::npos) {
        size_t next = dir.find('/', pos + 1);
        path = dir.substr(0, next);
        pos = next;
        if (path.empty()) continue;
        if (mkdir(path.c_str(), 0755) == 0) {
            if (chown(path.c_str(), 0, 0) != 0 || chmod(path.c_str(), 0755) != 0) return false;
            const size_t slash = path.rfind('/');
            if (!syncDir(slash == 0 ? "/" : path.substr(0, slash))) return false;
        } else if (errno != EEXIST) {
            return false;
        } else {
            // lstat: a link in the tree is no directory of it.
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) return false;
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return false;
            }
        }
    }
    return true;
}

bool listHandlers(std::vector<std::string>& names) {
    std::vector<std::string> all;
    if (!listInfo(all)) return false;
    for (std::string& name : all)
        if (isHandlerName(name)) names.push_back(std::move(name));
    return true;
}

bool listInfo(std::vector<std::string>& names) {
    tavro::DirOwner dir(opendir(HANDLERS_INFO_DIR));
    if (!dir) {
        logErr("Unable to open directory %s: %s", HANDLERS_INFO_DIR, strerror(errno));
        return false;
    }
    while (struct dirent* entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    return true;
}

// Splits a handler name at its first and last "-" into the parts asked
// for; false when a part asked for is missing, with the reason in *why (a
// format taking the name). Only the template needs the last "-".
bool splitName(const char* name, std::string* priority, std::string* tmpl, const char** why) {
    const char* first = name ? strchr(name, '-') : nullptr;
    if (!first || first == name) {
        *why = "Invalid handler name '%s': missing priority section";
        return false;
    }
    if (priority) priority->assign(name, first);
    if (!tmpl) return true;
    const char* last = strrchr(name, '-');
    if (last == first) {
        *why = "Invalid handler name '%s': missing random part";
        return false;
    }
    if (last == first + 1) {
        *why = "Invalid handler name '%s': empty template part";
        return false;
    }
    tmpl->assign(first + 1, last);
    return true;
}

std::string handlerDir(const std::string& name) { return std::string(HANDLERS_INFO_DIR) + "/" + name; }

namespace {
// The process's hold on the store's lock, shared by nested StoreLocks.
int lockDepth = 0;
std::optional<tavro::MKLock> heldLock;
}  // namespace

StoreLock::StoreLock() {
    if (lockDepth > 0) {
        ++lockDepth;
        ok_ = true;
        return;
    }
    try {
        heldLock.emplace("mail handler store");
    } catch (const std::exception& e) {
        logErr("Unable to lock the mail handler store: %s", e.what());
        return;
    }
    lockDepth = 1;
    ok_ = outermost_ = true;
    // A failure to finish is logged; the change asked for still goes on,
    // since the leftovers are not its handlers.
    finishInterrupted();
}

StoreLock::~StoreLock() {
    if (!ok_) return;
    if (--lockDepth == 0 && outermost_) heldLock.reset();
}

}  // namespace handler_tree
