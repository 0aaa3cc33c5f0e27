// Private to src/handlers: the helpers the store's files share to read and
// write the tree (parameter files, entry directories, handler names) and to
// report. Each false or null return follows a logged line unless noted.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handlers/handler_store.h"
#include "util/lock.h"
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

// Names in the info directory that are no handler's (a handler's name
// starts with its priority, never with a dot), so that a change killed
// part-way leaves nothing the lookups or the handler runner take for a
// handler, and the next change can tell what to finish:
// - kStagedPrefix + name: a new handler being written; it becomes name by
//   one rename once whole, so a leftover one is thrown away;
// - kEnablingPrefix + name: an empty mark made before that rename when the
//   new handler is to start enabled, removed once its hook entry exists; a
//   leftover one means the entry is still to be made;
// - kReplacingPrefix + name: a link to the handler that the staged one,
//   written whole, replaces; a leftover one means the replacement is to be
//   finished (the old one removed, the staged one renamed);
// - kRemovedPrefix + name: a handler being deleted, already out of its hook.
inline const char* const kStagedPrefix = ".new-";
inline const char* const kReplacingPrefix = ".replace-";
inline const char* const kEnablingPrefix = ".enable-";
inline const char* const kRemovedPrefix = ".old-";
inline bool isHandlerName(const std::string& name) { return !name.empty() && name[0] != '.'; }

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
// One line and a newline, mode 0644, synced to disk; an empty value leaves
// no file; silent.
bool writeParamFile(const std::string& path, const std::string& value);
// fsync of a directory, so that the names made or removed in it last;
// false (errno set, silent) when it cannot be opened or synced.
bool syncDir(const std::string& dir);
// Creates dir and its missing parents below the store root, mode 0755,
// owner root, each synced into its parent. Returns false (errno set,
// silent) when one cannot be made.
bool makeTreeDir(const std::string& dir);
// The handlers in the info directory (every entry but "." and ".." and the
// names of unfinished changes), in directory order, read before any action
// so that new handlers are not visited.
bool listHandlers(std::vector<std::string>& names);
// Every entry of the info directory but "." and ".."; false after logging.
bool listInfo(std::vector<std::string>& names);

// The store's lock, held by a process across its whole change: concurrent
// runs (for different domains) share the tree, and the first holder in a
// process finishes or undoes what a killed run left (finishInterrupted).
// Nested holders in the same process share the one lock. ok() is false
// after a logged failure to take it.
class StoreLock {
public:
    StoreLock();
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
    bool outermost_ = false;
};

// Under the store's lock: finishes interrupted replacements, makes the hook
// entries of handlers whose enabling was interrupted, and removes staged and
// half-removed handlers. false after
// logging when one of them could not be dealt with.
bool finishInterrupted();
// Splits a handler name at its first and last "-" into the parts asked
// for; false when a part asked for is missing, with the reason in *why (a
// format taking the name), silent. Only the template needs the last "-".
bool splitName(const char* name, std::string* priority, std::string* tmpl, const char** why);
std::string handlerDir(const std::string& name);

}  // namespace handler_tree
