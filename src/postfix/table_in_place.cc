// The table store's in-place changes: the records a filter drops or alters,
// found through the table's index (or one pass over its dump), written with
// postmap -i before the old keys go with postmap -d.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "postfix/table_index.h"
#include "postfix/table_postmap.h"
#include "postfix/table_store.h"

namespace tavro::mail::postfix {

using namespace table_postmap;

namespace {

// A changed record: the key it had, and its new line (key and value), or
// nothing when the filter dropped it.
struct RecordChange {
    std::string oldKey;
    std::string newKey;
    std::string newValue;
    bool dropped;
};

// Past this many changed records one rebuild costs less than updating them
// one by one.
constexpr size_t kInPlaceLimit = 10000;

// The key of a dumped record line.
std::string keyOf(const std::string& line) { return line.substr(0, std::min(line.find_first_of(" \t"), line.size())); }

// The table's index, describing the table as it is now (rebuilt from a
// dump when it did not); nothing when it cannot be had.
std::unique_ptr<TableIndex> currentIndex(const std::string& table) {
    const std::optional<FileIdentity> identity = FileIdentity::of(databasePath(table));
    if (!identity) return nullptr;
    std::unique_ptr<TableIndex> index;
    try {
        try {
            index = std::make_unique<TableIndex>(indexPath(table), true);
        } catch (const TableIndexError&) {
            // An index file that cannot be read is made again.
            TableIndex::remove(indexPath(table));
            index = std::make_unique<TableIndex>(indexPath(table), true);
        }
        if (!index->describes(*identity)) {
            index->rebuild([&table](const TableIndex::LineSink& sink) { dumpLines(table, sink); }, *identity);
            // The dump ran under the lock; a table changed behind it anyway
            // is caught at the next use.
        }
    } catch (const TableIndexError&) {
        index.reset();
    }
    return index;
}

// What a filter changes in a table, and what is known of the table's keys:
// its index when the records came from it, otherwise a sorted hash of every
// key of the dump (a false match only sends the change to the rewrite).
struct FoundChanges {
    std::vector<RecordChange> changes;
    std::unique_ptr<TableIndex> index;
    bool fromIndex = false;
    std::vector<size_t> keyHashes;
    // More records change than are worth changing one by one: the rest
    // was not looked at, the rewrite makes the change.
    bool tooMany = false;

    // Whether a record other than those changed already has key.
    bool keyTaken(const std::string& key) const {
        if (!fromIndex) return std::binary_search(keyHashes.begin(), keyHashes.end(), std::hash<std::string>()(key));
        try {
            return index->hasKey(key);
        } catch (const TableIndexError&) {
            return true;
        }
    }
};

FoundChanges findChanges(const std::string& table, const std::function<bool(std::string&)>& filter,
                         const table_filters::Reach& reach) {
    FoundChanges found;
    std::string line;
    auto takeLine = [&](const std::string& original) {
        if (found.tooMany) return false;
        line = original;
        if (!filter(line)) {
            found.changes.push_back({keyOf(original), std::string(), std::string(), true});
        } else if (!table_filters::detail::sameRecord(original, line)) {
            const size_t newKeyEnd = std::min(line.find(' '), line.size());
            const size_t valueStart = std::min(line.find_first_not_of(' ', newKeyEnd), line.size());
            found.changes.push_back({keyOf(original), line.substr(0, newKeyEnd), line.substr(valueStart), false});
        }
        if (found.changes.size() > kInPlaceLimit) {
            found.tooMany = true;
            found.changes.clear();
            found.keyHashes.clear();
            found.keyHashes.shrink_to_fit();
        }
        return !found.tooMany;
    };
    found.index = currentIndex(table);
    if (found.index && reach.known) {
        try {
            found.index->reachable(reach, [&](const std::string& key, const std::string& value) {
                return takeLine(key + "\t" + value);
            });
            found.fromIndex = true;
        } catch (const TableIndexError&) {
            found.changes.clear();
            found.tooMany = false;
            found.index.reset();
        }
    }
    if (!found.fromIndex) {
        const std::hash<std::string> hasher;
        dumpLines(table, [&](const std::string& original) {
            if (takeLine(original)) found.keyHashes.push_back(hasher(keyOf(original)));
        });
        std::sort(found.keyHashes.begin(), found.keyHashes.end());
    }
    return found;
}

// The records to put and the keys to remove for the changes found; false
// when only the rewrite gives the same records: the rewrite keeps the first
// of two records with one key, so a new key meeting another record's key
// goes to it, as does a record postmap would not store as written.
bool planChanges(const FoundChanges& found, detail::RecordList& puts, std::vector<std::string>& removed) {
    std::unordered_set<std::string> changedKeys;
    for (const RecordChange& change : found.changes) changedKeys.insert(change.oldKey);
    std::unordered_set<std::string> newKeys;
    for (const RecordChange& change : found.changes) {
        if (change.dropped) continue;
        if (!keyStoredAsWritten(change.newKey) || !newKeys.insert(change.newKey).second) return false;
        if (!changedKeys.count(change.newKey) && found.keyTaken(change.newKey)) return false;
        try {
            detail::checkRecord(change.newKey, change.newValue);
        } catch (const std::invalid_argument&) {
            return false;
        }
        if (!valueStoredAsWritten(change.newValue)) return false;
        puts.emplace_back(change.newKey, change.newValue);
    }
    for (const RecordChange& change : found.changes)
        if (!newKeys.count(change.oldKey)) removed.push_back(change.oldKey);
    return true;
}

}  // namespace

namespace detail {

bool filterInPlace(const std::string& table, const std::function<bool(std::string&)>& filter,
                   const table_filters::Reach& reach) {
    const std::string type = tableType(table);
    if (!type.empty() && type != "hash" && type != "btree") return false;  // not updated in place
    MKLock lock(tablePath(table));

    FoundChanges found = findChanges(table, filter, reach);
    if (found.tooMany) return false;
    if (found.changes.empty()) return true;
    RecordList puts;
    std::vector<std::string> removed;
    if (!planChanges(found, puts, removed)) return false;

    std::unique_ptr<TableIndex>& index = found.index;
    if (index) {
        try {
            index->forget();  // until the change below is recorded
        } catch (const TableIndexError&) {
            index.reset();
        }
    }
    // New and changed records first: an address that is there before and
    // after the change is never missing in between.
    if (!puts.empty()) putRecords(table, puts);
    if (!removed.empty()) deleteKeys(table, removed);
    if (index) {
        const std::optional<FileIdentity> after = FileIdentity::of(databasePath(table));
        try {
            if (after) index->apply(puts, removed, *after);
        } catch (const TableIndexError&) {
            // Left forgotten: rebuilt before its next use.
        }
    }
    return true;
}

}  // namespace detail

}  // namespace tavro::mail::postfix
