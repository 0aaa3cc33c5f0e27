#include "cli/handler_commands.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/command_options.h"
#include "cli/options.h"
#include "operations/mail_handlers.h"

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

constexpr const char* kKeySeparators = ", ";

using operations::HandlerRequest;
using operations::HandlerValues;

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

std::string valueOf(const CommandOptions& helper, const OptionDecl<std::string>& option) {
    auto it = helper.vm.find(option.name);
    return it == helper.vm.end() ? std::string() : it->second.as<std::string>();
}

// Parses the command line (the row's options are declareOptions of the
// family), then checks every value before the store is
// touched, so a refused value changes nothing. Returns false after one error
// line for a value that cannot be a name in the handler tree; throws
// MissingMandatoryOption when a non-global handler has no key.
bool parseRequest(int argc, char** argv, Family family, Keys keyMode, HandlerRequest& request) {
    namespace o = handler_options;
    const CommandOptions helper(argc, argv);

    request.tmpl = valueOf(helper, o::handlerName);
    request.type = valueOf(helper, o::handlerType);
    request.hook = valueOf(helper, o::hook);
    request.executable = valueOf(helper, o::executable);
    request.context = valueOf(helper, o::context);
    request.priority = valueOf(helper, o::priority);
    request.global = operations::isGlobalHandlerType(request.type);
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
    return operations::checkHandlerRequest(request,
                                           family == Family::Full ? HandlerValues::Full : HandlerValues::Selection);
}

// enable, disable and remove.
int switchHandler(operations::HandlerSwitch action, int argc, char** argv) {
    HandlerRequest request;
    if (!parseRequest(argc, argv, Family::Short, Keys::List, request)) return 1;
    return operations::switchHandlers(request, action);
}

}  // namespace

void handlerDefinitionOptions(ProgramOptionsHelper& helper) { declareOptions(helper, Family::Full); }

void handlerSelectionOptions(ProgramOptionsHelper& helper) { declareOptions(helper, Family::Short); }

int addHandler(int argc, char** argv) {
    HandlerRequest r;
    if (!parseRequest(argc, argv, Family::Full, Keys::List, r)) return 1;
    return operations::addHandlers(r);
}

int updateHandler(int argc, char** argv) {
    HandlerRequest r;
    if (!parseRequest(argc, argv, Family::Full, Keys::List, r)) return 1;
    return operations::updateHandlers(r);
}

int removeHandler(int argc, char** argv) {
    return switchHandler(operations::HandlerSwitch::Remove, argc, argv);
}

int enableHandler(int argc, char** argv) {
    return switchHandler(operations::HandlerSwitch::Enable, argc, argv);
}

int disableHandler(int argc, char** argv) {
    return switchHandler(operations::HandlerSwitch::Disable, argc, argv);
}

int checkHandler(int argc, char** argv) {
    HandlerRequest r;
    // A refused value also gives 1, as every option error of this command does.
    if (!parseRequest(argc, argv, Family::Short, Keys::Single, r)) return 1;
    return operations::checkHandler(r);
}

}  // namespace tavro::mail::postfix::boxwarden_commands
