// The entry files of registered handlers in their hooks (handlers/handler_entry.h).
#include "handlers/handler_entry.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <string>

#include "handlers/handler_store.h"
#include "handlers/handler_tree.h"
#include "util/files.h"
#include "util/log.h"

namespace tavro::mail::handlers {

using namespace handler_tree;

// The entry of a registered handler, from its stored parameters; false
// after logging when they cannot be read or would leave the tree.
bool findEntry(const char* handlerName, Entry& entry) {
    if (!checkComponent("handler name", handlerName)) return false;
    CString typeName(get_handler_parameter(handlerName, kTypeParam));
    if (!typeName) {
        logErr("Unable to fetch 'handler-type' parameter value for handler '%s'", handlerName);
        return false;
    }
    int type = get_handler_type(typeName.get());
    if (type == HANDLER_TYPE_INVALID) {
        logErr("Invalid handler type '%s' for handler '%s'", typeName.get(), handlerName);
        return false;
    }
    CString hook(get_handler_parameter(handlerName, kHookParam));
    if (!hook) {
        logErr("Unable to fetch 'hook' parameter value for handler '%s'", handlerName);
        return false;
    }
    entry.type = kTypeNames[type];
    entry.hook = hook.get();
    // Values read back from the tree become path components too.
    if (!checkComponent("hook name", hook.get())) return false;
    entry.dir = std::string(HANDLERS_ROOT_DIR) + "/" + hook.get() + "/";
    if (type == HANDLER_TYPE_GLOBAL) {
        entry.dir += kGlobalName;
    } else {
        CString key(get_handler_parameter(handlerName, entry.type.c_str()));
        if (!key) {
            logErr("Unable to fetch '%s' parameter value for handler '%s'", entry.type.c_str(), handlerName);
            return false;
        }
        if (!checkComponent("handler type name", key.get())) return false;
        entry.dir += entry.type + "/" + key.get();
    }
    if (tooLong(entry.dir)) {
        logErr("handler parameters values are too long to form a valid filesystem object name");
        return false;
    }
    entry.file = entry.dir + "/" + handlerName;
    if (tooLong(entry.file)) {
        logErr("handler name is too long to form a valid filesystem object name");
        return false;
    }
    return true;
}

// The entry file removed (disable); 0 or -1 after logging.
int removeEntry(const char* handlerName, const Entry& entry) {
    if (unlink(entry.file.c_str()) != 0) {
        if (errno == ENOENT) return 0;
        logErr("Unable to remove hook '%s' from directory '%s': %s", handlerName, entry.dir.c_str(), strerror(errno));
        return -1;
    }
    syncDir(entry.dir);
    return 0;
}

// An empty key directory of a hook removed, as the last entry in it goes.
void removeEmptyEntryDir(const Entry& entry) {
    const int saved = errno;
    if (rmdir(entry.dir.c_str()) == 0) syncDir(entry.dir.substr(0, entry.dir.rfind('/')));
    errno = saved;
}

// The handler taken out of its hook, then out of the info directory: a
// kill before the rename leaves it whole (and disabled) for the rerun to
// remove again, one after it leaves only a name no lookup takes, which the
// next change removes. 0 or -1 after logging.
int removeHandler(const char* handlerName, const Entry& entry) {
    if (removeEntry(handlerName, entry) != 0) return -1;
    removeEmptyEntryDir(entry);
    const std::string dir = handlerDir(handlerName);
    const std::string removed = handlerDir(std::string(kRemovedPrefix) + handlerName);
    if (tooLong(removed)) {
        logErr("handler name is too long to form a valid filesystem object name");
        return -1;
    }
    if (rename(dir.c_str(), removed.c_str()) != 0) {
        logErr("Unable to remove directory '%s': %s", dir.c_str(), strerror(errno));
        return -1;
    }
    syncDir(HANDLERS_INFO_DIR);
    boost::system::error_code ec;
    boost::filesystem::remove_all(removed, ec);
    if (ec) {
        logErr("Unable to remove directory '%s': %s", removed.c_str(), ec.message().c_str());
        return -1;
    }
    return 0;
}

// The entry file made in the hook (enable), its directories and itself
// synced; an existing one is left as it is. 0 or -1 after logging.
int makeEntry(const Entry& entry) {
    if (!makeTreeDir(entry.dir)) {
        logErr("Unable to create directory '%s'", entry.dir.c_str());
        return -1;
    }
    if (exists(entry.file)) return 0;
    if (create_empty_file(entry.file.c_str()) != 0) return -1;
    if (!syncDir(entry.dir)) {
        logErr("Unable to sync directory '%s': %s", entry.dir.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace tavro::mail::handlers
