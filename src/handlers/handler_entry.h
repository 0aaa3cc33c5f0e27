// Private to src/handlers: where a registered handler's entry file lives in
// its hook, and the steps that make, remove and take a handler out of the
// tree. Each logs its failure (handler_tree.h's logErr) and returns 0 or -1
// (findEntry: false).
#pragma once

#include <string>

namespace tavro::mail::handlers {

// Where a registered handler's entry file lives in its hook.
struct Entry {
    std::string type;  // canonical type name
    std::string hook;
    std::string dir;   // the hook's directory for the handler's key
    std::string file;  // dir + "/" + handler name
};

// The entry of a registered handler, from its stored parameters; false
// after logging when they cannot be read or would leave the tree.
bool findEntry(const char* handlerName, Entry& entry);
// The entry file removed (disable).
int removeEntry(const char* handlerName, const Entry& entry);
// An empty key directory of a hook removed, as the last entry in it goes.
void removeEmptyEntryDir(const Entry& entry);
// The handler taken out of its hook, then out of the info directory: a kill
// before the rename leaves it whole (and disabled) for the rerun to remove
// again, one after it leaves only a name no lookup takes, which the next
// change removes.
int removeHandler(const char* handlerName, const Entry& entry);
// The entry file made in the hook (enable), its directories and itself
// synced; an existing one is left as it is.
int makeEntry(const Entry& entry);

}  // namespace tavro::mail::handlers
