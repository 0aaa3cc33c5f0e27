// The mail handler commands' work on the handler store, each command's in
// one function: every key of a request looked up and acted on. A request is
// checked whole (checkHandlerRequest) before any of them runs. Each returns
// the command's exit status (0 done, 1 after the failure was reported).
#pragma once

#include <string>
#include <vector>

namespace tavro::mail::operations {

// The parsed values of one handler command.
struct HandlerRequest {
    std::string tmpl, type, hook, executable, context, priority;
    bool global = false;            // the type is "global": no keys
    std::string keyText;            // the key option as given
    std::vector<std::string> keys;  // the keys, never empty unless global
};

// Which values a command carries: all (add, update) or the selection only.
enum class HandlerValues { Full, Selection };

// Whether the type names the global handlers (any case).
bool isGlobalHandlerType(const std::string& type);
// true when every value can be a name in the handler tree and the type is
// known; false after one error line.
bool checkHandlerRequest(const HandlerRequest& request, HandlerValues values);

// Registers the handler for each key that has none yet (new ones enabled).
int addHandlers(const HandlerRequest& request);
// Re-registers the handler of each key; a missing one is a warning.
int updateHandlers(const HandlerRequest& request);
enum class HandlerSwitch { Remove, Enable, Disable };
// One action on the handler of each key, on every handler of the template
// for the key "all"; a missing one is a warning.
int switchHandlers(const HandlerRequest& request, HandlerSwitch action);
// 1 when the handler of the first key (global: the handler) exists, else 0.
int checkHandler(const HandlerRequest& request);

}  // namespace tavro::mail::operations
