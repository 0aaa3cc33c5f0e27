// The mail handler store's lookups and checks, and the actions over many
// handlers; see handler_store.h. Paths are built as strings and checked
// against PATH_MAX before use, so an over-long value gives a plain message
// instead of a truncated path.
#include "handlers/handler_store.h"

#include <limits.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "handlers/handler_tree.h"
#include "process/exec.h"
#include "util/log.h"

using namespace handler_tree;

extern "C" {

// Returns 1 only for a text usable as one path component: not empty, not "." or "..", no "/",
// space or control character, and at most NAME_MAX bytes long (the last test gives the 1 or 0).
// For example, "a b" gives 0.
int handler_name_component_is_safe(const char* text) {
    if (isEmpty(text) || strcmp(text, ".") == 0 || strcmp(text, "..") == 0) return 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p == '/' || *p == ' ' || isControl(static_cast<char>(*p))) return 0;
    }
    return strlen(text) <= NAME_MAX;
}

// Returns 0 or -1 rather than 1 or 0; what names the value in the message, which shows the text on
// one line so that a bad value cannot break the log.
int handler_check_component(const char* what, const char* text) {
    if (handler_name_component_is_safe(text)) return 0;
    logErr("Invalid %s '%s': it must be a file name of at most %d characters, not \".\" or \"..\", "
           "without \"/\", white space or control characters",
           what, shownOnOneLine(text).c_str(), NAME_MAX);
    return -1;
}

// A null context counts as empty and passes; only control characters are refused, so spaces and
// slashes are allowed here.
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

// The result is the index into kTypeNames, matched ignoring case, so "GLOBAL" and "global" give
// the same code and kTypeNames[code] gives the stored spelling.
int get_handler_type(const char* typeName) {
    if (isEmpty(typeName)) return HANDLER_TYPE_INVALID;
    for (int code = 0; code < static_cast<int>(sizeof kTypeNames / sizeof *kTypeNames); ++code) {
        if (strcasecmp(typeName, kTypeNames[code]) == 0) return code;
    }
    return HANDLER_TYPE_INVALID;
}

// splitName's reason is a format with one %s, filled with the handler name; the null return
// follows that log.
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

// Both names are checked as components first, so neither can lead out of the handler's info
// directory.
char* get_handler_parameter(const char* handlerName, const char* parameter) {
    if (!checkComponent("handler name", handlerName) || !checkComponent("handler parameter", parameter))
        return nullptr;
    std::string path = handlerDir(handlerName) + "/" + parameter;
    if (tooLong(path)) {
        logErr("either handler name '%s' or param '%s' are too long to be stored in the filesystem", handlerName,
               parameter);
        return nullptr;
    }
    // A missing parameter file is logged apart from a read failure.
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

// The name of the registered handler with this template, type, key and hook, or null. The template
// and hook must match exactly; the type and key are compared ignoring case.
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
    // A global handler needs no key; any key passed for one is ignored.
    if (!global && isEmpty(key)) {
        logErr("Some parameter was not defined");
        return nullptr;
    }
    if (!checkComponent("handler name", tmpl) || !checkComponent("hook name", hook) ||
        (!global && !checkComponent("handler type name", key)))
        return nullptr;

    // Under the lock, so that a registration a killed run left half made is
    // finished or undone before it is looked for.
    const StoreLock lock;
    if (!lock.ok()) return nullptr;
    std::vector<std::string> names;
    if (!listHandlers(names)) return nullptr;
    const char* canonicalType = kTypeNames[type];
    // The first match in listHandlers' order is returned.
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
        // values[0] holds the stored hook and values[1] the stored type name; either one being too
        // long or unreadable ends the whole search with null, not just this handler's check.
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
        // The stored type is the canonical spelling written at registration, so it is compared
        // with kTypeNames[type], not with typeName as passed.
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

// A missing refresh program, one that is not a regular file, or one without the owner's execute
// bit counts as success (0), so stores without one work.
int tmpfs_handlers_refresh(void) {
    struct stat st;
    if (stat(HANDLERS_TMPFS_PROGRAM, &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) return 0;
    // execv needs writable char arrays, hence these copies of the literals.
    char program[] = HANDLERS_TMPFS_PROGRAM;
    char refresh[] = "refresh";
    char* const argv[] = {program, refresh, nullptr};
    if (fork_execv_log(program, argv, 0) != 0) {
        logErr("Cannot sync tmps storage to fs");
        return -1;
    }
    return 0;
}

// "all" takes every handler; any other template takes only the handlers whose own template equals
// it exactly, and a null template matches none, returning 0.
int mass_control_handler_queue(const char* tmpl, int action) {
    const StoreLock lock;
    if (!lock.ok()) return -1;
    std::vector<std::string> names;
    if (!listHandlers(names)) return -1;
    bool all = tmpl && strcmp(tmpl, "all") == 0;
    // Errors are counted rather than ending the loop, so one bad handler does not stop the action
    // for the rest; any error makes the result -1.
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

// A name with "@" is a mailbox and acts only on handlers whose key equals it exactly; a name
// without "@" is a domain and also acts on every key in that domain.
int mass_control_handler_by_mailname(const char* name, const char* newKey, int action) {
    if (!checkComponent("mail name", name) || (!isEmpty(newKey) && !checkComponent("handler type name", newKey)))
        return -1;
    const StoreLock lock;
    if (!lock.ok()) return -1;
    std::vector<std::string> names;
    if (!listHandlers(names)) return -1;
    // The '@' test decides mailbox versus domain once, for all handlers.
    const bool isDomain = strchr(name, '@') == nullptr;
    int errors = 0;
    for (const std::string& handler : names) {
        CString typeName(get_handler_parameter(handler.c_str(), kTypeParam));
        if (!typeName) {
            logErr("Unable to get type of handler: %s\n", handler.c_str());
            ++errors;
            continue;
        }
        // The key is the parameter file named by the handler's type; a global handler is asked for
        // such a file too, and if it has none, it counts as an error.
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
