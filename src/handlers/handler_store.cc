// The mail handler store; see handler_store.h. Paths are built as strings
// and checked against PATH_MAX before use, so an over-long value gives a
// plain message instead of a truncated path.
#include "handlers/handler_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "util/exec.h"
#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/unique_fd.h"

namespace {

using tavro::retryEintr;
using tavro::UniqueFd;

// Positions are the type codes.
const char* const kTypeNames[] = {"sender", "recipient", "sender-domain", "recipient-domain", "global"};

const char* const kHookParam = "hook";
const char* const kContextParam = "context";
const char* const kTypeParam = "handler-type";
const char* const kGlobalName = "global";
const char* const kExecutableLink = "executable";

const char* orNull(const char* text) { return text ? text : "(null)"; }
bool isEmpty(const char* text) { return !text || !*text; }

struct FreeDeleter {
    void operator()(char* p) const { free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

void logErr(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formatted here so that whatever replaces the tavro_log hook sees the
// whole message.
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
    if (fchmod(fd.get(), 0644) != 0) return false;
    return ::close(fd.release()) == 0;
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

// The entries of the info directory except "." and "..", in directory
// order, read before any action so that new handlers are not visited.
bool listHandlers(std::vector<std::string>& names) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(HANDLERS_INFO_DIR), closedir);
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

// Registers the clone of a handler for newKey (action copy).
int copyHandler(const char* name, const std::string& typeName, const char* newKey, const std::string& hook) {
    if (!checkComponent("handler type name", newKey)) return -1;
    CString tmpl(get_template_from_name(name));
    if (!tmpl) return -1;
    if (CString existing{get_handler_name(tmpl.get(), typeName.c_str(), newKey, hook.c_str())}) return 0;

    CString priority(get_priority_from_name(name));
    std::string link = handlerDir(name) + "/" + kExecutableLink;
    if (tooLong(link)) {
        logErr("HandlerName '%s' is too long to form a valid hook filename", name);
        return -1;
    }
    CString executable(realpath(link.c_str(), nullptr));
    if (!executable) {
        if (errno == ENOMEM)
            logErr("Insufficient memory");
        else
            logErr("Unable to get executable file name for handler\n");
        return -1;
    }
    CString context(get_handler_parameter(name, kContextParam));
    if (!priority || !context) return -1;
    return mail_handler_add(tmpl.get(), typeName.c_str(), newKey, executable.get(), context.get(), hook.c_str(),
                            priority.get(), HANDLER_ACTION_ENABLE);
}

}  // namespace

extern "C" {

int handler_name_component_is_safe(const char* text) {
    if (isEmpty(text) || strcmp(text, ".") == 0 || strcmp(text, "..") == 0) return 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p == '/' || *p == ' ' || isControl(static_cast<char>(*p))) return 0;
    }
    return strlen(text) <= NAME_MAX;
}

int handler_check_component(const char* what, const char* text) {
    if (handler_name_component_is_safe(text)) return 0;
    logErr("Invalid %s '%s': it must be a file name of at most %d characters, not \".\" or \"..\", "
           "without \"/\", white space or control characters",
           what, shownOnOneLine(text).c_str(), NAME_MAX);
    return -1;
}

int handler_check_context(const char* context) {
    for (const char* p = context ? context : ""; *p; ++p) {
        if (isControl(*p)) {
            logErr("Invalid context '%s': it must be one line without control characters",
                   shownOnOneLine(context).c_str());
            return -1;
        }
    }
    return 0;
}

int get_handler_type(const char* typeName) {
    if (isEmpty(typeName)) return HANDLER_TYPE_INVALID;
    for (int code = 0; code < static_cast<int>(sizeof kTypeNames / sizeof *kTypeNames); ++code) {
        if (strcasecmp(typeName, kTypeNames[code]) == 0) return code;
    }
    return HANDLER_TYPE_INVALID;
}

char* get_priority_from_name(const char* handlerName) {
    std::string priority;
    const char* why = nullptr;
    if (!splitName(handlerName, &priority, nullptr, &why)) {
        logErr(why, orNull(handlerName));
        return nullptr;
    }
    return copyOut(priority);
}

char* get_template_from_name(const char* handlerName) {
    std::string tmpl;
    const char* why = nullptr;
    if (!splitName(handlerName, nullptr, &tmpl, &why)) {
        logErr(why, orNull(handlerName));
        return nullptr;
    }
    return copyOut(tmpl);
}

char* get_handler_parameter(const char* handlerName, const char* parameter) {
    if (!checkComponent("handler name", handlerName) || !checkComponent("handler parameter", parameter))
        return nullptr;
    std::string path = handlerDir(handlerName) + "/" + parameter;
    if (tooLong(path)) {
        logErr("either handler name '%s' or param '%s' are too long to be stored in the filesystem", handlerName,
               parameter);
        return nullptr;
    }
    if (!exists(path)) {
        logErr("No such parameter '%s' for handler '%s'", parameter, handlerName);
        return nullptr;
    }
    std::string value;
    if (!readParamFile(path, value)) {
        logErr("Unable to get string from file: %s\n", path.c_str());
        return nullptr;
    }
    char* copy = strdup(value.c_str());
    if (!copy) logErr("Unable to allocate sufficient memory: %s", strerror(errno));
    return copy;
}

char* get_handler_name(const char* tmpl, const char* typeName, const char* key, const char* hook) {
    if (isEmpty(tmpl) || isEmpty(hook)) {
        logErr("Some parameter(s) were not defined");
        return nullptr;
    }
    int type = get_handler_type(typeName);
    if (type == HANDLER_TYPE_INVALID) {
        logErr("Invalid handler type '%s'", orNull(typeName));
        return nullptr;
    }
    bool global = type == HANDLER_TYPE_GLOBAL;
    if (!global && isEmpty(key)) {
        logErr("Some parameter was not defined");
        return nullptr;
    }
    if (!checkComponent("handler name", tmpl) || !checkComponent("hook name", hook) ||
        (!global && !checkComponent("handler type name", key)))
        return nullptr;

    std::vector<std::string> names;
    if (!listHandlers(names)) return nullptr;
    const char* canonicalType = kTypeNames[type];
    for (const std::string& name : names) {
        // The handler's own template, compared whole: "spam" must not find
        // the handler "10-antispam-XXXXXX".
        std::string entryTemplate;
        const char* why = nullptr;
        if (!splitName(name.c_str(), nullptr, &entryTemplate, &why) || entryTemplate != tmpl) continue;

        std::string dir = handlerDir(name);
        struct Check {
            std::string param;
            const char* tooLongFormat;
        };
        const Check checks[] = {
            {kHookParam, "Path '%s/%s/hook' is too long to be stored in the filesystem"},
            {kTypeParam, "Path '%s/%s/handler-type' is too long to be stored in the filesystem"},
        };
        std::string values[2];
        for (int i = 0; i < 2; ++i) {
            std::string path = dir + "/" + checks[i].param;
            if (tooLong(path)) {
                logErr(checks[i].tooLongFormat, HANDLERS_INFO_DIR, name.c_str());
                return nullptr;
            }
            if (!readParamFile(path, values[i])) {
                logErr("Unable to get string from file: %s\n", path.c_str());
                return nullptr;
            }
        }
        if (values[0] != hook || values[1] != canonicalType) continue;
        if (!global) {
            std::string path = dir + "/" + canonicalType;
            if (tooLong(path)) {
                logErr("Path '%s/%s/%s' is too long to be stored in the filesystem", HANDLERS_INFO_DIR, name.c_str(),
                       canonicalType);
                return nullptr;
            }
            std::string stored;
            if (!readParamFile(path, stored)) {
                logErr("Unable to get string from file: %s\n", path.c_str());
                return nullptr;
            }
            if (strcasecmp(stored.c_str(), key) != 0) continue;
        }
        return copyOut(name);
    }
    return nullptr;
}

int tmpfs_handlers_refresh(void) {
    struct stat st;
    if (stat(HANDLERS_TMPFS_PROGRAM, &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) return 0;
    char program[] = HANDLERS_TMPFS_PROGRAM;
    char refresh[] = "refresh";
    char* const argv[] = {program, refresh, nullptr};
    if (fork_execv_log(program, argv, 0) != 0) {
        logErr("Cannot sync tmps storage to fs");
        return -1;
    }
    return 0;
}

int control_handler_queue(const char* handlerName, const char* newKey, int action) {
    if (!checkComponent("handler name", handlerName)) return -1;
    CString typeName(get_handler_parameter(handlerName, kTypeParam));
    if (!typeName) {
        logErr("Unable to fetch 'handler-type' parameter value for handler '%s'", handlerName);
        return -1;
    }
    int type = get_handler_type(typeName.get());
    if (type == HANDLER_TYPE_INVALID) {
        logErr("Invalid handler type '%s' for handler '%s'", typeName.get(), handlerName);
        return -1;
    }
    CString hook(get_handler_parameter(handlerName, kHookParam));
    if (!hook) {
        logErr("Unable to fetch 'hook' parameter value for handler '%s'", handlerName);
        return -1;
    }
    const std::string canonicalType = kTypeNames[type];
    // Values read back from the tree become path components too.
    if (!checkComponent("hook name", hook.get())) return -1;
    std::string entryDir = std::string(HANDLERS_ROOT_DIR) + "/" + hook.get() + "/";
    if (type == HANDLER_TYPE_GLOBAL) {
        entryDir += kGlobalName;
    } else {
        CString key(get_handler_parameter(handlerName, canonicalType.c_str()));
        if (!key) {
            logErr("Unable to fetch '%s' parameter value for handler '%s'", canonicalType.c_str(), handlerName);
            return -1;
        }
        if (!checkComponent("handler type name", key.get())) return -1;
        entryDir += canonicalType + "/" + key.get();
    }
    if (tooLong(entryDir)) {
        logErr("handler parameters values are too long to form a valid filesystem object name");
        return -1;
    }
    std::string entryFile = entryDir + "/" + handlerName;
    if (tooLong(entryFile)) {
        logErr("handler name is too long to form a valid filesystem object name");
        return -1;
    }

    int result = 0;
    switch (action) {
    case HANDLER_ACTION_REMOVE:
    case HANDLER_ACTION_DISABLE:
        if (unlink(entryFile.c_str()) != 0 && errno != ENOENT) {
            logErr("Unable to remove hook '%s' from directory '%s': %s", handlerName, entryDir.c_str(),
                   strerror(errno));
            result = -1;
            break;
        }
        if (action == HANDLER_ACTION_REMOVE) {
            boost::system::error_code ec;
            boost::filesystem::remove_all(handlerDir(handlerName), ec);
            if (ec) {
                logErr("Unable to remove directory '%s': %s", handlerDir(handlerName).c_str(),
                       ec.message().c_str());
                result = -1;
            }
        }
        break;
    case HANDLER_ACTION_ENABLE:
        if (!makeTreeDir(entryDir)) {
            logErr("Unable to create directory '%s'", entryDir.c_str());
            result = -1;
        } else if (create_empty_file(entryFile.c_str()) != 0) {
            result = -1;
        }
        break;
    case HANDLER_ACTION_CHECK:
        return exists(entryFile) ? 1 : 0;
    case HANDLER_ACTION_COPY:
        result = copyHandler(handlerName, canonicalType, newKey, hook.get());
        break;
    case HANDLER_ACTION_MOVE:
        result = copyHandler(handlerName, canonicalType, newKey, hook.get());
        if (result == 0) result = control_handler_queue(handlerName, nullptr, HANDLER_ACTION_REMOVE);
        break;
    default:
        logErr("UKNOWN ACTION %d requested for handler %s", action, handlerName);
        return -1;
    }

    tmpfs_handlers_refresh();
    int saved = errno;
    if (exists(entryDir)) rmdir(entryDir.c_str());  // only an empty key directory goes
    errno = saved;
    return result;
}

int mail_handler_remove(const char* handlerName) {
    return control_handler_queue(handlerName, nullptr, HANDLER_ACTION_REMOVE);
}

int mail_handler_add(const char* tmpl, const char* typeName, const char* key, const char* executable,
                     const char* context, const char* hook, const char* priority, int action) {
    struct stat st;
    if (stat(executable ? executable : "", &st) != 0) {
        logErr("Unable to stat executable '%s': %s", shownOnOneLine(executable).c_str(), strerror(errno));
        return -1;
    }
    int type = get_handler_type(typeName);
    if (type == HANDLER_TYPE_INVALID) {
        logErr("Handler type is invalid: %s", orNull(typeName));
        return -1;
    }
    bool global = type == HANDLER_TYPE_GLOBAL;
    if (!global && isEmpty(key)) {
        logErr("HandlerTypeName parameter is not defined");
        return -1;
    }
    if (!checkComponent("handler name", tmpl) || !checkComponent("handler priority", priority) ||
        !checkComponent("hook name", hook) || (!global && !checkComponent("handler type name", key)) ||
        handler_check_context(context) != 0)
        return -1;

    // The entry directory must be the tree's own, checked before the handler
    // is registered: a link there would take the entry file outside.
    std::string entryDir = std::string(HANDLERS_ROOT_DIR) + "/" + hook + "/";
    if (global) {
        entryDir += kGlobalName;
    } else {
        std::string lowered(key);
        for (char& c : lowered) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        entryDir += std::string(kTypeNames[type]) + "/" + lowered;
    }
    for (size_t slash = strlen(HANDLERS_ROOT_DIR); slash != std::string::npos;) {
        slash = entryDir.find('/', slash + 1);
        const std::string path = entryDir.substr(0, slash);
        struct stat pathSt;
        if (lstat(path.c_str(), &pathSt) == 0 && !S_ISDIR(pathSt.st_mode)) {
            logErr("Unable to create directory '%s'", entryDir.c_str());
            return -1;
        }
    }

    std::string pattern = std::string(HANDLERS_INFO_DIR) + "/" + priority + "-" + tmpl + "-XXXXXX";
    if (tooLong(pattern)) {
        logErr("Name template '%s' or priority '%s' are too long to form a valid handler name", tmpl, priority);
        return -1;
    }
    std::vector<char> dirBuf(pattern.begin(), pattern.end());
    dirBuf.push_back('\0');
    if (!mkdtemp(dirBuf.data())) {
        logErr("Unable to create directory %s: %s", pattern.c_str(), strerror(errno));
        return -1;
    }
    const std::string dir(dirBuf.data());
    const std::string name = dir.substr(strlen(HANDLERS_INFO_DIR) + 1);
    // A handler that cannot be written whole (a full disk) is not left half
    // made in the info directory, where every later scan would trip on it.
    struct Unfinished {
        std::string dir;
        ~Unfinished() {
            if (dir.empty()) return;
            boost::system::error_code ec;
            boost::filesystem::remove_all(dir, ec);
        }
    } unfinished{dir};
    if (chmod(dir.c_str(), 0755) != 0) {
        logErr("Unable to change permissions for directory '%s': %s", dir.c_str(), strerror(errno));
        return -1;
    }

    const std::string canonicalType = kTypeNames[type];
    if (!writeParamFile(dir + "/" + kHookParam, hook) || !writeParamFile(dir + "/" + kContextParam, context ? context : "") ||
        !writeParamFile(dir + "/" + kTypeParam, canonicalType)) {
        logErr("Unable to store handler parameters into directory '%s'", dir.c_str());
        return -1;
    }
    if (!global) {
        std::string lowered(key);
        for (char& c : lowered) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (!writeParamFile(dir + "/" + canonicalType, lowered)) {
            logErr("Unable to store handler parameters into directory '%s'", dir.c_str());
            return -1;
        }
    } else {
        std::string flag = dir + "/" + kGlobalName;
        if (tooLong(flag)) {
            logErr("global handler flag name is too long to be stored in the filesystem");
            return -1;
        }
        if (create_empty_file(flag.c_str()) != 0) {
            logErr("Unable to create file '%s'", flag.c_str());
            return -1;
        }
    }
    std::string link = dir + "/" + kExecutableLink;
    if (tooLong(link)) {
        logErr("executable link name is too long to be stored in the filesystem");
        return -1;
    }
    if (symlink(executable, link.c_str()) != 0 && errno != EEXIST) {
        logErr("Unable to symlink '%s' to '%s'", link.c_str(), executable);
        return -1;
    }
    unfinished.dir.clear();
    return control_handler_queue(name.c_str(), nullptr, action);
}

int mail_handler_update(const char* tmpl, const char* typeName, const char* key, const char* executable,
                        const char* context, const char* hook, const char* priority) {
    CString name(get_handler_name(tmpl, typeName, key, hook));
    if (!name) {
        logErr("Handler %s for %s does not exist in queue %s", orNull(tmpl), orNull(key), orNull(hook));
        return -1;
    }

    std::string newExecutable;
    if (isEmpty(executable)) {
        std::string link = handlerDir(name.get()) + "/" + kExecutableLink;
        char target[PATH_MAX];
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n < 0) {
            tavro_log(4, "Unable to fetch executable link target: %s", strerror(errno));
        } else {
            newExecutable.assign(target, static_cast<size_t>(n));
        }
    } else {
        newExecutable = executable;
    }
    // Checked before the removal: an update must not drop a handler it
    // cannot register again.
    struct stat st;
    if (stat(newExecutable.c_str(), &st) != 0) {
        logErr("Unable to stat executable '%s': %s", shownOnOneLine(newExecutable.c_str()).c_str(), strerror(errno));
        return -1;
    }
    CString storedContext;
    if (isEmpty(context)) {
        storedContext.reset(get_handler_parameter(name.get(), kContextParam));
        if (!storedContext) return -1;
        context = storedContext.get();
    }
    CString storedPriority;
    if (isEmpty(priority)) {
        storedPriority.reset(get_priority_from_name(name.get()));
        if (!storedPriority) return -1;
        priority = storedPriority.get();
    }
    if (!checkComponent("handler priority", priority) || handler_check_context(context) != 0) return -1;

    bool enabled = control_handler_queue(name.get(), nullptr, HANDLER_ACTION_CHECK) == 1;
    if (mail_handler_remove(name.get()) != 0) return -1;
    return mail_handler_add(tmpl, typeName, key, newExecutable.c_str(), context, hook, priority,
                            enabled ? HANDLER_ACTION_ENABLE : HANDLER_ACTION_DISABLE);
}

int mass_control_handler_queue(const char* tmpl, int action) {
    std::vector<std::string> names;
    if (!listHandlers(names)) return -1;
    bool all = tmpl && strcmp(tmpl, "all") == 0;
    int errors = 0;
    for (const std::string& name : names) {
        if (!all) {
            CString entryTemplate(get_template_from_name(name.c_str()));
            if (!entryTemplate) {
                ++errors;
                continue;
            }
            if (!tmpl || strcmp(entryTemplate.get(), tmpl) != 0) continue;
        }
        if (control_handler_queue(name.c_str(), nullptr, action) == -1) ++errors;
    }
    if (errors) {
        logErr("Some errors was occured in mass hook operation. errors: %i", errors);
        return -1;
    }
    return 0;
}

int mass_control_handler_by_mailname(const char* name, const char* newKey, int action) {
    if (!checkComponent("mail name", name) || (!isEmpty(newKey) && !checkComponent("handler type name", newKey)))
        return -1;
    std::vector<std::string> names;
    if (!listHandlers(names)) return -1;
    const bool isDomain = strchr(name, '@') == nullptr;
    int errors = 0;
    for (const std::string& handler : names) {
        CString typeName(get_handler_parameter(handler.c_str(), kTypeParam));
        if (!typeName) {
            logErr("Unable to get type of handler: %s\n", handler.c_str());
            ++errors;
            continue;
        }
        CString key(get_handler_parameter(handler.c_str(), typeName.get()));
        if (!key) {
            logErr("Unable to get mailname from handler: %s\n", handler.c_str());
            ++errors;
            continue;
        }
        int result = 0;
        if (strcmp(key.get(), name) == 0) {
            result = control_handler_queue(handler.c_str(), newKey, action);
        } else if (isDomain) {
            const char* at = strrchr(key.get(), '@');
            if (!at || strcmp(at + 1, name) != 0) continue;
            std::string rekeyed;
            if (!isEmpty(newKey)) rekeyed = std::string(key.get(), static_cast<size_t>(at - key.get())) + "@" + newKey;
            result = control_handler_queue(handler.c_str(), rekeyed.empty() ? nullptr : rekeyed.c_str(), action);
        } else {
            continue;
        }
        if (result == -1) {
            logErr("Unable to exec action for handler: %s\n", handler.c_str());
            ++errors;
        }
    }
    if (errors) {
        logErr("Some errors was occured in mass hook operation. errors: %i", errors);
        return -1;
    }
    return 0;
}

}  // extern "C"
