/*
 * Applies lookup-table changes straight through TableStore: the constructor accepts only immediate
 * mode, and each add or remove call forwards to the store at once, so no change is kept between
 * calls.
 */
#include "postfix/table_writer.h"

#include "util/errors.h"

namespace tavro::mail::postfix {

TableWriter::TableWriter(bool addNotReplace, bool applyAtOnce) {
    // Either flag false would ask for kept changes; that is refused before any change is taken.
    if (!addNotReplace || !applyAtOnce) throw NotSupportedError("deferred lookup table batches");
}

void TableWriter::addChange(const std::string& table, const std::string& key, const std::string& value) {
    TableStore::addRecord(table, key, value);
}

void TableWriter::removeChanges(const std::string& table, std::list<std::string>::const_iterator begin,
                                        const std::list<std::string>::const_iterator& end) {
    TableStore::removeRecords(table, begin, end);
}

}  // namespace tavro::mail::postfix
