// The change sink the managers write lookup-table changes into. It keeps
// nothing: each change is applied at once through TableStore, in the order
// given; a failed change throws and leaves the earlier ones in place.
#pragma once

#include <list>
#include <string>

#include "postfix/table_store.h"

namespace tavro::mail::postfix {

class TableWriter {
public:
    // Only the immediate mode (both flags true) is provided; keeping changes
    // for a later commit is refused with NotSupportedError.
    explicit TableWriter(bool addNotReplace = true, bool applyAtOnce = true);

    void addChange(const std::string& table, const std::string& key, const std::string& value);

    // Records are pairs of key and value.
    template <class Iterator>
    void addChanges(const std::string& table, Iterator begin, const Iterator& end) {
        TableStore::addRecords(table, begin, end);
    }

    void removeChanges(const std::string& table, std::list<std::string>::const_iterator begin,
                       const std::list<std::string>::const_iterator& end);
};

}  // namespace tavro::mail::postfix
