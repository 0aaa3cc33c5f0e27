#include "cli/handler_commands.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli/options.h"
#include "handlers/handler_store.h"
#include "util/log.h"

namespace tavro::mail::postfix::boxwarden_commands {

namespace {

// The options of this family, in the order the add and update commands
// declare them.
namespace handler_options {
inline constexpr OptionDecl<std::string> handlerName{"handler-name", "handler name"};
inline constexpr OptionDecl<std::string> handlerType{
    "handler-type", "handler type (global|sender|recipient|sender-domain|recipient-domain)"};
inline constexpr OptionDecl<std::string> handlerTypeName{"handler-type-name", "handler type name"};
inline constexpr OptionDecl<std::string> executable{"executable", "executable"};
inline constexpr OptionDecl<std::string> context{"context", "context"};
inline constexpr OptionDecl<std::string> hook{"hook", "hook point (before-queue|before-local|before-remote)"};
inline constexpr OptionDecl<std::string> priority{"priority", "handler priority"};
}  // namespace handler_options

constexpr const char* kAllKeys = "all";
constexpr const char* kKeySeparators = ", ";
constexpr int kLogWarning = 4;
constexpr const char* kInvalidType = "Handler type is invalid: %s";
constexpr const char* kMissingHandler = "Handler %s for %s %s does not exist in queue %s";

using HandlerName = std::unique_ptr<char, decltype(&free)>;

HandlerName findHandler(const char* tmpl, const char* type, const char* key, const char* hook) {
    return HandlerName(get_handler_name(tmpl, type, key, hook), &free);
}

// Which options a command declares and how it reads the key option.
enum class Family { Full, Short };
enum class Keys { List, Single };

void declareOptions(ProgramOptionsHelper& helper, Family family) {
    namespace o = handler_options;
    auto add = helper.addOptions();
    add(o::handlerName, Mandatory::Yes)(o::handlerType, Mandatory::Yes)(o::handlerTypeName, Mandatory::No);
    if (family == Family::Full) add(o::executable, Mandatory::Yes)(o::context, Mandatory::Yes);
    add(o::hook, Mandatory::Yes);
    if (family == Family::Full) add(o::priority, Mandatory::Yes);
}

// The parsed and checked values of one handler command.
struct HandlerRequest {
    std::string tmpl, type, hook, executable, context, priority;
    bool global = false;
    std::string keyText;            // the key option as given
    std::vector<std::string> keys;  // the keys, split unless Keys::Single

    const char* typeName() const { return type.c_str(); }
    bool allKeys() const { return keyText == kAllKeys; }
};

std::string valueOf(const ProgramOptionsHelper& helper, const OptionDecl<std::string>& option) {
    auto it = helper.vm.find(option.name);
    return it == helper.vm.end() ? std::string() : it->second.as<std::string>();
}

// Parses the command line, then checks every value before the store is
// touched, so a refused value changes nothing. Returns false after one error
// line for a value that cannot be a name in the handler tree; throws
// MissingMandatoryOption when a non-global handler has no key.
bool parseRequest(ProgramOptionsHelper& helper, int argc, char** argv, Family family, Keys keyMode,
                  HandlerRequest& request) {
    namespace o = handler_options;
    declareOptions(helper, family);
    standardOptionsParse(helper, argc, argv);

    request.tmpl = valueOf(helper, o::handlerName);
    request.type = valueOf(helper, o::handlerType);
    request.hook = valueOf(helper, o::hook);
    request.executable = valueOf(helper, o::executable);
    request.context = valueOf(helper, o::context);
    request.priority = valueOf(helper, o::priority);
    request.global = get_handler_type(request.typeName()) == HANDLER_TYPE_GLOBAL;
    if (!request.global) {
        request.keyText = valueOf(helper, o::handlerTypeName);
        if (keyMode == Keys::Single) {
            if (!request.keyText.empty()) request.keys.push_back(request.keyText);
        } else {
            boost::algorithm::split(request.keys, request.keyText, boost::algorithm::is_any_of(kKeySeparators),
                                    boost::algorithm::token_compress_on);
            request.keys.erase(std::remove(request.keys.begin(), request.keys.end(), std::string()),
                               request.keys.end());
        }
        // An empty key list would otherwise do nothing and report success.
        if (request.keys.empty()) throw MissingMandatoryOption(o::handlerTypeName.name);
    }

    if (handler_check_component("handler name", request.tmpl.c_str()) != 0 ||
        handler_check_component("handler type", request.typeName()) != 0 ||
        handler_check_component("hook name", request.hook.c_str()) != 0)
        return false;
    // A type the store does not know can name no handler: refused here with
    // the store's own message rather than reported once per lookup.
    if (get_handler_type(request.typeName()) == HANDLER_TYPE_INVALID) {
        tavro_log(TAVRO_LOG_ERR, kInvalidType, request.typeName());
        return false;
    }
    if (family == Family::Full && (handler_check_component("handler priority", request.priority.c_str()) != 0 ||
                                   handler_check_context(request.context.c_str()) != 0))
        return false;
    for (const std::string& key : request.keys)
        if (handler_check_component("handler type name", key.c_str()) != 0) return false;
    return true;
}

// enable, disable and remove: one action on the named handler of each key,
// on every handler of the template for the key "all".
int switchHandler(const char* description, const char* usage, int action, int argc, char** argv) {
    ProgramOptionsHelper helper(description, usage);
    HandlerRequest request;
    if (!parseRequest(helper, argc, argv, Family::Short, Keys::List, request)) return 1;

    auto apply = [action](const char* name) {
        return action == HANDLER_ACTION_REMOVE ? mail_handler_remove(name)
                                               : control_handler_queue(name, nullptr, action);
    };
    if (request.global) {
        HandlerName name = findHandler(request.tmpl.c_str(), request.typeName(), nullptr, request.hook.c_str());
        return name && apply(name.get()) == -1 ? 1 : 0;
    }
    if (request.allKeys()) {
        int result = mass_control_handler_queue(request.tmpl.c_str(), action);
        return action != HANDLER_ACTION_REMOVE && result != 0 ? 1 : 0;
    }
    int status = 0;
    for (const std::string& key : request.keys) {
        HandlerName name = findHandler(request.tmpl.c_str(), request.typeName(), key.c_str(), request.hook.c_str());
        if (!name) {
            tavro_log(kLogWarning, kMissingHandler, request.tmpl.c_str(), request.typeName(), key.c_str(),
                      request.hook.c_str());
            continue;
        }
        if (apply(name.get()) == -1) status = 1;
    }
    return status;
}

}  // namespace

void handlerDefinitionOptions(ProgramOptionsHelper& helper) { declareOptions(helper, Family::Full); }

void handlerSelectionOptions(ProgramOptionsHelper& helper) { declareOptions(helper, Family::Short); }

int addHandler(int argc, char** argv) {
    ProgramOptionsHelper helper(
        "add a mail-handler",
        "--add-handler --handler-name=<name> "
        "--handler-type=(global|sender|recipient|sender-domain|recipient-domain) "
        "[--handler-type-name=<mailname>] --executable=<handler> --context=<context> "
        "--hook=(before-queue|before-local|before-remote) --priority=<number>");
    HandlerRequest r;
    if (!parseRequest(helper, argc, argv, Family::Full, Keys::List, r)) return 1;

    if (r.global)
        return mail_handler_add(r.tmpl.c_str(), r.typeName(), nullptr, r.executable.c_str(), r.context.c_str(),
                                r.hook.c_str(), r.priority.c_str(), HANDLER_ACTION_ENABLE) == -1
                   ? 1
                   : 0;
    int status = 0;
    for (const std::string& key : r.keys) {
        if (findHandler(r.tmpl.c_str(), r.typeName(), key.c_str(), r.hook.c_str())) continue;
        if (mail_handler_add(r.tmpl.c_str(), r.typeName(), key.c_str(), r.executable.c_str(), r.context.c_str(),
                             r.hook.c_str(), r.priority.c_str(), HANDLER_ACTION_ENABLE) == -1)
            status = 1;
    }
    return status;
}

int updateHandler(int argc, char** argv) {
    ProgramOptionsHelper helper(
        "update a given mail-handler",
        "--update-handler --handler-name=<name> "
        "--handler-type=(global|sender|recipient|sender-domain|recipient-domain) "
        "[--handler-type-name=<mailname>] --executable=<handler> --context=<context> "
        "--hook=(before-queue|before-local|before-remote) --priority=<number>");
    HandlerRequest r;
    if (!parseRequest(helper, argc, argv, Family::Full, Keys::List, r)) return 1;

    if (r.global)
        return mail_handler_update(r.tmpl.c_str(), r.typeName(), nullptr, r.executable.c_str(), r.context.c_str(),
                                   r.hook.c_str(), r.priority.c_str()) == -1
                   ? 1
                   : 0;
    int status = 0;
    for (const std::string& key : r.keys) {
        if (!findHandler(r.tmpl.c_str(), r.typeName(), key.c_str(), r.hook.c_str())) {
            tavro_log(kLogWarning, kMissingHandler, r.tmpl.c_str(), r.typeName(), key.c_str(), r.hook.c_str());
            continue;
        }
        if (mail_handler_update(r.tmpl.c_str(), r.typeName(), key.c_str(), r.executable.c_str(), r.context.c_str(),
                                r.hook.c_str(), r.priority.c_str()) == -1)
            status = 1;
    }
    return status;
}

int removeHandler(int argc, char** argv) {
    return switchHandler("remove a mail-handler",
                         "--remove-handler --handler-name=<name> "
                         "--handler-type=(global|sender|recipient|sender-domain|recipient-domain) "
                         "[--handler-type-name=<mailname>] --hook=(before-queue|before-local|before-remote)",
                         HANDLER_ACTION_REMOVE, argc, argv);
}

int enableHandler(int argc, char** argv) {
    return switchHandler("enable a mail-handler",
                         "--enable-handler --handler-name=<name> "
                         "--handler-type=(global|sender|recipient|sender-domain|recipient-domain) "
                         "[--handler-type-name=<mailname>] --hook=(before-queue|before-local|before-remote)",
                         HANDLER_ACTION_ENABLE, argc, argv);
}

int disableHandler(int argc, char** argv) {
    return switchHandler("disable a mail-handler",
                         "--disable-handler --handler-name=<name> "
                         "--handler-type=(global|sender|recipient|sender-domain|recipient-domain) "
                         "[--handler-type-name=<mailname>] --hook=(before-queue|before-local|before-remote)",
                         HANDLER_ACTION_DISABLE, argc, argv);
}

int checkHandler(int argc, char** argv) {
    ProgramOptionsHelper helper(
        "check a mail-handler",
        "--check-handler --handler-name=<name> "
        "--handler-type=(global|sender|recipient|sender-domain|recipient-domain) "
        "[--handler-type-name=<mailname>] --hook=(before-queue|before-local|before-remote)");
    HandlerRequest r;
    // A refused value also gives 1, as every option error of this command does.
    if (!parseRequest(helper, argc, argv, Family::Short, Keys::Single, r)) return 1;
    const char* key = r.global ? nullptr : r.keys.front().c_str();
    return findHandler(r.tmpl.c_str(), r.typeName(), key, r.hook.c_str()) ? 1 : 0;
}

}  // namespace tavro::mail::postfix::boxwarden_commands
