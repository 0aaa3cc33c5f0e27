// Private to src/handlers: the helpers the store's files share to read and
// write the tree (parameter files, entry directories, handler names) and to
// report. Each false or null return follows a logged line unless noted.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "handlers/handler_store.h"
#include "util/raii.h"

namespace handler_tree {

// Positions are the type codes.
inline const char* const kTypeNames[] = {"sender", "recipient", "sender-domain", "recipient-domain", "global"};

inline const char* const kHookParam = "hook";
inline const char* const kContextParam = "context";
inline const char* const kTypeParam = "handler-type";
inline const char* const kGlobalName = "global";
inline const char* const kExecutableLink = "executable";

inline const char* orNull(const char* text) { return text ? text : "(null)"; }
inline bool isEmpty(const char* text) { return !text || !*text; }

using CString = tavro::FreeOwner<>;

// Formatted here so that whatever replaces the tavro_log hook sees the
// whole message; logged at the error level.
void logErr(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A malloc'd copy, or null after "Insufficient memory".
char* copyOut(const std::string& text);
bool tooLong(const std::string& path);
bool exists(const std::string& path);
bool isControl(char c);
// text with control characters escaped, so a message stays one line.
std::string shownOnOneLine(const char* text);
// Refuses (logged) a value that would not stay one component of the tree.
bool checkComponent(const char* what, const char* text);
// The first line of path, trimmed, at most HANDLER_PARAM_MAX characters; silent.
bool readParamFile(const std::string& path, std::string& value);
// One line and a newline, mode 0644; an empty value leaves no file; silent.
bool writeParamFile(const std::string& path, const std::string& value);
// Creates dir and its missing parents below the store root, mode 0755,
// owner root. Returns false (errno set, silent) when one cannot be made.
bool makeTreeDir(const std::string& dir);
// The entries of the info directory except "." and "..", in directory
// order, read before any action so that new handlers are not visited.
bool listHandlers(std::vector<std::string>& names);
// Splits a handler name at its first and last "-" into the parts asked
// for; false when a part asked for is missing, with the reason in *why (a
// format taking the name), silent. Only the template needs the last "-".
bool splitName(const char* name, std::string* priority, std::string* tmpl, const char** why);
std::string handlerDir(const std::string& name);

}  // namespace handler_tree
