// Registering, changing and removing handlers in the tree; see
// handler_store.h. Paths are checked against PATH_MAX before use.
#include "handlers/handler_store.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "handlers/handler_entry.h"
#include "handlers/handler_tree.h"
#include "util/files.h"
#include "util/log.h"

using namespace handler_tree;
using namespace tavro::mail::handlers;

namespace {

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


// A key as stored: lower case.
std::string lowered(const char* key) {
    std::string text(key);
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// true when no part of the entry directory of a new handler (type null:
// global) exists as anything but a directory; false after logging.
bool entryDirInTree(const char* hook, const char* type, const char* key) {
    std::string entryDir = std::string(HANDLERS_ROOT_DIR) + "/" + hook + "/";
    if (!type)
        entryDir += kGlobalName;
    else
        entryDir += std::string(type) + "/" + lowered(key);
    for (size_t slash = strlen(HANDLERS_ROOT_DIR); slash != std::string::npos;) {
        slash = entryDir.find('/', slash + 1);
        const std::string path = entryDir.substr(0, slash);
        struct stat pathSt;
        if (lstat(path.c_str(), &pathSt) == 0 && !S_ISDIR(pathSt.st_mode)) {
            logErr("Unable to create directory '%s'", entryDir.c_str());
            return false;
        }
    }
    return true;
}

// The parameter files, the global flag (key null) and the executable link
// of a new handler in its info directory dir; false after logging.
bool writeHandlerInfo(const std::string& dir, const char* hook, const char* context, const std::string& canonicalType,
                      const char* key, const char* executable) {
    if (!writeParamFile(dir + "/" + kHookParam, hook) || !writeParamFile(dir + "/" + kContextParam, context ? context : "") ||
        !writeParamFile(dir + "/" + kTypeParam, canonicalType)) {
        logErr("Unable to store handler parameters into directory '%s'", dir.c_str());
        return false;
    }
    if (key) {
        if (!writeParamFile(dir + "/" + canonicalType, lowered(key))) {
            logErr("Unable to store handler parameters into directory '%s'", dir.c_str());
            return false;
        }
    } else {
        std::string flag = dir + "/" + kGlobalName;
        if (tooLong(flag)) {
            logErr("global handler flag name is too long to be stored in the filesystem");
            return false;
        }
        if (create_empty_file(flag.c_str()) != 0) {
            logErr("Unable to create file '%s'", flag.c_str());
            return false;
        }
    }
    std::string link = dir + "/" + kExecutableLink;
    if (tooLong(link)) {
        logErr("executable link name is too long to be stored in the filesystem");
        return false;
    }
    if (symlink(executable, link.c_str()) != 0 && errno != EEXIST) {
        logErr("Unable to symlink '%s' to '%s'", link.c_str(), executable);
        return false;
    }
    return true;
}

}  // namespace

namespace handler_tree {

bool finishInterrupted() {
    std::vector<std::string> names;
    if (!exists(HANDLERS_INFO_DIR)) return true;  // nothing registered, nothing left
    if (!listInfo(names)) return false;
    auto startsWith = [](const std::string& name, const char* prefix) {
        return name.compare(0, strlen(prefix), prefix) == 0;
    };
    auto unmark = [](const std::string& path) {
        if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
        logErr("Unable to remove file '%s': %s", path.c_str(), strerror(errno));
        return false;
    };
    bool done = true, changed = false;
    // In this order: a replacement puts its handler in place, an enabling
    // then finds it there, and only what is left over goes.
    for (const std::string& name : names) {
        if (!startsWith(name, kReplacingPrefix)) continue;
        // Marked once the new handler was written whole: finish it.
        const std::string mark = handlerDir(name);
        const std::string handler = name.substr(strlen(kReplacingPrefix));
        const std::string staged = handlerDir(kStagedPrefix + handler);
        char replaced[NAME_MAX + 1];
        const ssize_t n = readlink(mark.c_str(), replaced, sizeof replaced - 1);
        if (n > 0 && exists(staged)) {
            replaced[n] = '\0';
            Entry old;
            if (isHandlerName(replaced) && exists(handlerDir(replaced)) &&
                (!findEntry(replaced, old) || removeHandler(replaced, old) != 0)) {
                done = false;
                continue;
            }
            if (rename(staged.c_str(), handlerDir(handler).c_str()) != 0) {
                logErr("Unable to rename directory '%s': %s", staged.c_str(), strerror(errno));
                done = false;
                continue;
            }
        }
        done = unmark(mark) && done;
        changed = true;
    }
    for (const std::string& name : names) {
        if (!startsWith(name, kEnablingPrefix)) continue;
        // Registered whole (or never, when its staged directory is what is
        // left): the hook entry is what is missing.
        const std::string handler = name.substr(strlen(kEnablingPrefix));
        Entry entry;
        if (exists(handlerDir(handler)) && (!findEntry(handler.c_str(), entry) || makeEntry(entry) != 0)) {
            done = false;
            continue;
        }
        done = unmark(handlerDir(name)) && done;
        changed = true;
    }
    for (const std::string& name : names) {
        if (!startsWith(name, kStagedPrefix) && !startsWith(name, kRemovedPrefix)) continue;
        const std::string path = handlerDir(name);
        if (!exists(path)) continue;  // put in place above
        boost::system::error_code ec;
        boost::filesystem::remove_all(path, ec);
        if (ec) {
            logErr("Unable to remove directory '%s': %s", path.c_str(), ec.message().c_str());
            done = false;
        }
        changed = true;
    }
    if (changed) {
        syncDir(HANDLERS_INFO_DIR);
        tmpfs_handlers_refresh();
    }
    return done;
}

}  // namespace handler_tree

extern "C" {

int control_handler_queue(const char* handlerName, const char* newKey, int action) {
    const StoreLock lock;
    if (!lock.ok()) return -1;
    Entry entry;
    if (!findEntry(handlerName, entry)) return -1;
    int result = 0;
    switch (action) {
    case HANDLER_ACTION_REMOVE:
        result = removeHandler(handlerName, entry);
        break;
    case HANDLER_ACTION_DISABLE:
        result = removeEntry(handlerName, entry);
        break;
    case HANDLER_ACTION_ENABLE:
        result = makeEntry(entry);
        break;
    case HANDLER_ACTION_CHECK:
        return exists(entry.file) ? 1 : 0;
    case HANDLER_ACTION_COPY:
        result = copyHandler(handlerName, entry.type, newKey, entry.hook);
        break;
    case HANDLER_ACTION_MOVE:
        result = copyHandler(handlerName, entry.type, newKey, entry.hook);
        if (result == 0) result = control_handler_queue(handlerName, nullptr, HANDLER_ACTION_REMOVE);
        break;
    default:
        logErr("UKNOWN ACTION %d requested for handler %s", action, handlerName);
        return -1;
    }

    tmpfs_handlers_refresh();
    removeEmptyEntryDir(entry);
    return result;
}

int mail_handler_remove(const char* handlerName) {
    return control_handler_queue(handlerName, nullptr, HANDLER_ACTION_REMOVE);
}

}  // extern "C"

namespace {

// The values of a new handler checked, and its entry directory: the
// handler's type, or HANDLER_TYPE_INVALID after logging.
int checkNewHandler(const char* tmpl, const char* typeName, const char* key, const char* executable,
                    const char* context, const char* hook, const char* priority) {
    struct stat st;
    if (stat(executable ? executable : "", &st) != 0) {
        logErr("Unable to stat executable '%s': %s", shownOnOneLine(executable).c_str(), strerror(errno));
        return HANDLER_TYPE_INVALID;
    }
    int type = get_handler_type(typeName);
    if (type == HANDLER_TYPE_INVALID) {
        logErr("Handler type is invalid: %s", orNull(typeName));
        return HANDLER_TYPE_INVALID;
    }
    bool global = type == HANDLER_TYPE_GLOBAL;
    if (!global && isEmpty(key)) {
        logErr("HandlerTypeName parameter is not defined");
        return HANDLER_TYPE_INVALID;
    }
    if (!checkComponent("handler name", tmpl) || !checkComponent("handler priority", priority) ||
        !checkComponent("hook name", hook) || (!global && !checkComponent("handler type name", key)) ||
        handler_check_context(context) != 0)
        return HANDLER_TYPE_INVALID;
    // A name starting with a dot is one the store keeps for its unfinished
    // changes.
    if (*priority == '.') {
        logErr("Invalid handler priority '%s': it must not start with \".\"", priority);
        return HANDLER_TYPE_INVALID;
    }
    // The entry directory must be the tree's own, checked before the handler
    // is registered: a link there would take the entry file outside.
    if (!entryDirInTree(hook, global ? nullptr : kTypeNames[type], key)) return HANDLER_TYPE_INVALID;
    return type;
}

// A new handler is written whole under a staged name, then renamed to its
// own: a kill before the rename leaves nothing a lookup or the handler runner
// takes for a handler, and the next change throws it away. Makes the staged
// directory (staged_r) for a name no handler has (name_r); false after
// logging.
bool makeStagedDir(const char* tmpl, const char* priority, std::string& staged_r, std::string& name_r) {
    for (int attempt = 0;; ++attempt) {
        const std::string shown = std::string(HANDLERS_INFO_DIR) + "/" + priority + "-" + tmpl + "-XXXXXX";
        const std::string pattern =
            std::string(HANDLERS_INFO_DIR) + "/" + kStagedPrefix + priority + "-" + tmpl + "-XXXXXX";
        if (tooLong(pattern)) {
            logErr("Name template '%s' or priority '%s' are too long to form a valid handler name", tmpl, priority);
            return false;
        }
        std::vector<char> dirBuf(pattern.begin(), pattern.end());
        dirBuf.push_back('\0');
        if (!mkdtemp(dirBuf.data())) {
            logErr("Unable to create directory %s: %s", shown.c_str(), strerror(errno));
            return false;
        }
        staged_r = dirBuf.data();
        name_r = staged_r.substr(strlen(HANDLERS_INFO_DIR) + 1 + strlen(kStagedPrefix));
        if (!exists(handlerDir(name_r))) return true;
        rmdir(staged_r.c_str());  // the random part of a handler already there
        if (attempt == 100) {
            logErr("Unable to create directory %s: %s", shown.c_str(), strerror(EEXIST));
            return false;
        }
    }
}

// Registers a new handler as mail_handler_add does; with replaced (a
// handler's name) the new one takes its place (mail_handler_update): a kill
// once the new one is written whole no longer loses both, since the next
// change finishes the replacement (kReplacingPrefix).
int addHandler(const char* tmpl, const char* typeName, const char* key, const char* executable, const char* context,
               const char* hook, const char* priority, int action, const char* replaced) {
    const int type = checkNewHandler(tmpl, typeName, key, executable, context, hook, priority);
    if (type == HANDLER_TYPE_INVALID) return -1;
    const bool global = type == HANDLER_TYPE_GLOBAL;

    const StoreLock lock;
    if (!lock.ok()) return -1;
    std::string staged, name;
    if (!makeStagedDir(tmpl, priority, staged, name)) return -1;
    const bool enable = action == HANDLER_ACTION_ENABLE;
    const std::string enabling = handlerDir(kEnablingPrefix + name);
    // A handler that cannot be written whole (a full disk) is not left
    // behind either.
    struct Unfinished {
        std::string staged, enabling, replacing;
        ~Unfinished() {
            if (staged.empty()) return;
            if (!replacing.empty()) unlink(replacing.c_str());
            boost::system::error_code ec;
            boost::filesystem::remove_all(staged, ec);
            if (!enabling.empty()) unlink(enabling.c_str());
        }
    } unfinished{staged, "", ""};
    if (chmod(staged.c_str(), 0755) != 0) {
        logErr("Unable to change permissions for directory '%s': %s", staged.c_str(), strerror(errno));
        return -1;
    }
    if (!writeHandlerInfo(staged, hook, context, kTypeNames[type], global ? nullptr : key, executable)) return -1;
    if (!syncDir(staged)) {
        logErr("Unable to sync directory '%s': %s", staged.c_str(), strerror(errno));
        return -1;
    }
    // The mark says, until the hook entry exists, that this handler is to
    // start enabled: a disabled handler without it was disabled on purpose.
    if (enable) {
        unfinished.enabling = enabling;
        if (tooLong(enabling) || create_empty_file(enabling.c_str()) != 0 || !syncDir(HANDLERS_INFO_DIR)) {
            logErr("Unable to create file '%s'", enabling.c_str());
            return -1;
        }
    }
    // From the replacement's mark on, the next change would finish it.
    const std::string replacing = handlerDir(kReplacingPrefix + name);
    if (replaced) {
        unfinished.replacing = replacing;
        if (tooLong(replacing) || symlink(replaced, replacing.c_str()) != 0 || !syncDir(HANDLERS_INFO_DIR)) {
            logErr("Unable to create file '%s'", replacing.c_str());
            return -1;
        }
        Entry old;
        if (!findEntry(replaced, old) || removeHandler(replaced, old) != 0) return -1;
    }
    if (rename(staged.c_str(), handlerDir(name).c_str()) != 0) {
        logErr("Unable to rename directory '%s': %s", staged.c_str(), strerror(errno));
        return -1;
    }
    unfinished.staged.clear();
    if (replaced) unlink(replacing.c_str());
    syncDir(HANDLERS_INFO_DIR);
    const int result = control_handler_queue(name.c_str(), nullptr, action);
    // Removed after a failure too: the failure is reported now, as before.
    if (enable) unlink(enabling.c_str());
    return result;
}

}  // namespace

extern "C" {

int mail_handler_add(const char* tmpl, const char* typeName, const char* key, const char* executable,
                     const char* context, const char* hook, const char* priority, int action) {
    return addHandler(tmpl, typeName, key, executable, context, hook, priority, action, nullptr);
}

int mail_handler_update(const char* tmpl, const char* typeName, const char* key, const char* executable,
                        const char* context, const char* hook, const char* priority) {
    const StoreLock lock;
    if (!lock.ok()) return -1;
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
    return addHandler(tmpl, typeName, key, newExecutable.c_str(), context, hook, priority,
                      enabled ? HANDLER_ACTION_ENABLE : HANDLER_ACTION_DISABLE, name.get());
}

}  // extern "C"
