/*
 * Accepts only batches that add records and apply at once, so each change goes straight to
 * DatabaseHelper's add or remove call as it arrives and nothing is queued.
 */
#include "postfix/batch.h"

#include "util/errors.h"

namespace tavro::mail::postfix {

BatchDatabaseHelper::BatchDatabaseHelper(bool addNotReplace, bool applyAtOnce) {
    // Either flag false would ask for a deferred batch, which is refused by exception.
    if (!addNotReplace || !applyAtOnce) throw NotSupportedError("deferred lookup table batches");
}

void BatchDatabaseHelper::addChange(const std::string& table, const std::string& key, const std::string& value) {
    DatabaseHelper::addRecord(table, key, value);
}

void BatchDatabaseHelper::removeChanges(const std::string& table, std::list<std::string>::const_iterator begin,
                                        const std::list<std::string>::const_iterator& end) {
    DatabaseHelper::removeRecords(table, begin, end);
}

}  // namespace tavro::mail::postfix
