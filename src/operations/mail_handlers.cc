/*
 * Turns a parsed handler command into calls on the handler store. checkHandlerRequest validates
 * every component once, then one action function walks the request's keys, finding each key's
 * registered handler by template, type and hook before acting on it. A global request passes a
 * null key instead of the key list. A per-key failure sets status 1, but the remaining keys still
 * run; a handler missing where one is needed only logs a warning.
 */
#include "operations/mail_handlers.h"

#include "handlers/handler_store.h"
#include "util/log.h"
#include "util/raii.h"

namespace tavro::mail::operations {

namespace {

constexpr const char* kAllKeys = "all";
constexpr int kLogWarning = 4;
constexpr const char* kInvalidType = "Handler type is invalid: %s";
constexpr const char* kMissingHandler = "Handler %s for %s %s does not exist in queue %s";

using HandlerName = tavro::FreeOwner<>;

// The handler of the request for key (null for the global one), or null.
HandlerName findHandler(const HandlerRequest& r, const char* key) {
    // The returned name is owned and freed by HandlerName; null means no handler is registered for
    // that key.
    return HandlerName(get_handler_name(r.tmpl.c_str(), r.type.c_str(), key, r.hook.c_str()));
}

void warnMissing(const HandlerRequest& r, const std::string& key) {
    tavro_log(kLogWarning, kMissingHandler, r.tmpl.c_str(), r.type.c_str(), key.c_str(), r.hook.c_str());
}

int storeAction(HandlerSwitch action) {
    switch (action) {
        case HandlerSwitch::Remove:
            return HANDLER_ACTION_REMOVE;
        case HandlerSwitch::Enable:
            return HANDLER_ACTION_ENABLE;
        case HandlerSwitch::Disable:
            break;
    }
    // Reached for Disable and for any value outside the enum.
    return HANDLER_ACTION_DISABLE;
}

}  // namespace

bool isGlobalHandlerType(const std::string& type) { return get_handler_type(type.c_str()) == HANDLER_TYPE_GLOBAL; }

bool checkHandlerRequest(const HandlerRequest& r, HandlerValues values) {
    if (handler_check_component("handler name", r.tmpl.c_str()) != 0 ||
        handler_check_component("handler type", r.type.c_str()) != 0 ||
        handler_check_component("hook name", r.hook.c_str()) != 0)
        return false;
    // A type the store does not know can name no handler: refused here with
    // the store's own message rather than reported once per lookup.
    if (get_handler_type(r.type.c_str()) == HANDLER_TYPE_INVALID) {
        tavro_log(TAVRO_LOG_ERR, kInvalidType, r.type.c_str());
        return false;
    }
    // Priority and context are checked only for add and update, which register them; the keys are
    // checked for every command.
    if (values == HandlerValues::Full && (handler_check_component("handler priority", r.priority.c_str()) != 0 ||
                                          handler_check_context(r.context.c_str()) != 0))
        return false;
    for (const std::string& key : r.keys)
        if (handler_check_component("handler type name", key.c_str()) != 0) return false;
    return true;
}

int addHandlers(const HandlerRequest& r) {
    auto add = [&r](const char* key) {
        return mail_handler_add(r.tmpl.c_str(), r.type.c_str(), key, r.executable.c_str(), r.context.c_str(),
                                r.hook.c_str(), r.priority.c_str(), HANDLER_ACTION_ENABLE);
    };
    // A global add registers the handler without first looking for an existing one.
    if (r.global) return add(nullptr) == -1 ? 1 : 0;
    int status = 0;
    for (const std::string& key : r.keys) {
        // Skipping keys that already have a handler also means a key given twice is added once:
        // the second pass finds the handler the first one made.
        if (findHandler(r, key.c_str())) continue;
        if (add(key.c_str()) == -1) status = 1;
    }
    return status;
}

int updateHandlers(const HandlerRequest& r) {
    auto update = [&r](const char* key) {
        return mail_handler_update(r.tmpl.c_str(), r.type.c_str(), key, r.executable.c_str(), r.context.c_str(),
                                   r.hook.c_str(), r.priority.c_str());
    };
    if (r.global) return update(nullptr) == -1 ? 1 : 0;
    int status = 0;
    for (const std::string& key : r.keys) {
        if (!findHandler(r, key.c_str())) {
            warnMissing(r, key);
            continue;
        }
        if (update(key.c_str()) == -1) status = 1;
    }
    return status;
}

int switchHandlers(const HandlerRequest& r, HandlerSwitch which) {
    const int action = storeAction(which);
    auto apply = [action](const char* name) {
        return action == HANDLER_ACTION_REMOVE ? mail_handler_remove(name)
                                               : control_handler_queue(name, nullptr, action);
    };
    if (r.global) {
        HandlerName name = findHandler(r, nullptr);
        // A missing global handler is not an error: the result is 0, with no warning.
        return name && apply(name.get()) == -1 ? 1 : 0;
    }
    if (r.keyText == kAllKeys) {
        const int result = mass_control_handler_queue(r.tmpl.c_str(), action);
        // For remove the mass call's result is not looked at, so remove with "all" returns 0.
        return action != HANDLER_ACTION_REMOVE && result != 0 ? 1 : 0;
    }
    int status = 0;
    for (const std::string& key : r.keys) {
        HandlerName name = findHandler(r, key.c_str());
        if (!name) {
            warnMissing(r, key);
            continue;
        }
        if (apply(name.get()) == -1) status = 1;
    }
    return status;
}

int checkHandler(const HandlerRequest& r) {
    // keys.front() relies on the request's rule that keys is never empty unless the request is
    // global.
    return findHandler(r, r.global ? nullptr : r.keys.front().c_str()) ? 1 : 0;
}

}  // namespace tavro::mail::operations
