// The only writer of Postfix lookup tables: adds, removes and rewrites
// records by running postmap, under the table's file lock, and turns
// postmap's status and diagnostics into PostfixError exceptions.
// A filter changes only the records it touches, in place; the whole-table
// rewrite builds the new database beside the old one and renames it into
// place, so a failed rewrite leaves the old table answering.
#pragma once

#include <boost/bind/bind.hpp>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "postfix/filters.h"
#include "process/pipe.h"
#include "util/files.h"
#include "util/lock.h"

namespace tavro::mail::postfix {

// Text postmap failures carry when postmap said nothing.
inline constexpr const char* kUnknownPostmapError = "unknown error";

// True when text (postmap's or postconf's standard error) holds no line whose
// severity word is "panic:", "fatal:" or "error:"; with strict set, a line
// with any severity but "warning:" also counts as an error.
bool checkOutput(const std::string& text, bool strict);

// Input provider for postmap: appends the record line "key value\n" of
// *current, advances current and returns whether records remain.
template <class Iterator>
bool formRecord(std::vector<char>& buffer, Iterator& current, const Iterator& end) {
    const std::string& key = current->first;
    const std::string& value = current->second;
    buffer.insert(buffer.end(), key.begin(), key.end());
    buffer.push_back(' ');
    buffer.insert(buffer.end(), value.begin(), value.end());
    buffer.push_back('\n');
    ++current;
    return !(current == end);
}

namespace detail {

// One whole-table rewrite in progress: holds the table's lock, the temporary
// text source and the database built from it; whatever is not committed is
// removed when it goes away.
class TableRewrite {
public:
    explicit TableRewrite(const std::string& table);
    ~TableRewrite();
    TableRewrite(const TableRewrite&) = delete;
    TableRewrite& operator=(const TableRewrite&) = delete;

    // Where the kept record lines go.
    std::ostream& source() { return source_; }
    // Dumps every record of the table into receiver; throws
    // PostfixConfigurationError when the dump fails.
    void dump(const process::OutputReceiver& receiver);
    // Builds the new database from the source and renames it over the
    // table's database, keeping the old database's owner and mode.
    void commit();

private:
    // Removes the sources and databases killed rewrites of this table left.
    void removeLeftovers() const;

    std::string table_;
    std::string path_;
    std::string type_;
    std::string suffix_;  // of the database file postmap builds
    MKLock lock_;
    TmpFile source_;
    std::string built_;        // the database built from source_, until renamed
    std::string builderTemp_;  // where the database library stages built_
};

// Rejects what postmap would read as something else: a key with white space
// or a NUL splits or vanishes (and an empty or blank-led one continues the
// previous line), one starting with "#" is a comment; a value with a line
// break adds records.
void checkRecord(const std::string& key, const std::string& value);
void checkKey(const std::string& key);

using RecordList = std::vector<std::pair<std::string, std::string>>;
// Checked records and keys, applied with one postmap run under the lock.
void addRecordList(const std::string& table, const RecordList& records);
// With oneAsArgument, a single key (other than "-") is given to postmap as
// its argument rather than on its input.
void removeKeyList(const std::string& table, const std::vector<std::string>& keys, bool oneAsArgument = false);

// Applies filter (one dumped record line in, false to drop it) to every
// record under the table's lock and changes in place only the records it
// drops or alters: new and changed records first, then the removed keys.
// False, with nothing changed, when only the whole-table rewrite gives the
// same records (a changed key meeting another record's key, a key postmap
// would fold, or a change of most of the table).
// The records are found through the table's index (see table_index.h) when
// reach is known, by reading the table otherwise.
bool filterInPlace(const std::string& table, const std::function<bool(std::string&)>& filter,
                   const table_filters::Reach& reach);

// The reach of a filter that tells it; any record for one that does not.
template <class Filter>
auto reachOf(const Filter& filter, int) -> decltype(filter.reach()) {
    return filter.reach();
}
template <class Filter>
table_filters::Reach reachOf(const Filter&, long) {
    table_filters::Reach any;
    any.known = false;
    return any;
}

}  // namespace detail

class TableStore {
public:
    // Adds or replaces the records of [begin, end) (pairs of key and value).
    template <class Iterator>
    static void addRecords(const std::string& table, Iterator begin, const Iterator& end) {
        if (begin == end) return;
        detail::RecordList records;
        for (Iterator it = begin; !(it == end); ++it) {
            detail::checkRecord(it->first, it->second);
            records.emplace_back(it->first, it->second);
        }
        detail::addRecordList(table, records);
    }

    static void addRecord(const std::string& table, const std::string& key, const std::string& value);

    // Builds the table empty when its database does not exist yet, so that a
    // configuration naming it works; an existing table is never touched.
    static void ensureTable(const std::string& table);

    // Removes the record with key; an absent key is not an error.
    static void removeRecord(const std::string& table, const std::string& key);

    // Removes the records with the keys of [begin, end).
    template <class Iterator>
    static void removeRecords(const std::string& table, Iterator begin, const Iterator& end) {
        if (begin == end) return;
        std::vector<std::string> keys;
        for (Iterator it = begin; !(it == end); ++it) {
            detail::checkKey(*it);
            keys.push_back(*it);
        }
        detail::removeKeyList(table, keys);
    }

    // Passes every record of the table through filter (a record filter of
    // filters.h): the records it drops or alters are changed in place, or
    // the table is rewritten when only a rewrite gives the same records.
    template <class RecordFilter>
    static void filterRecords(const std::string& table, const RecordFilter& filter) {
        RecordFilter lineFilter = filter;
        if (detail::filterInPlace(table, [&lineFilter](std::string& line) { return lineFilter(line); },
                                  detail::reachOf(filter, 0)))
            return;
        rewriteRecords(table, filter);
    }

    // The same result as filterRecords by rebuilding the table from the
    // lines the filter keeps; a table the filter leaves as it was is not
    // rebuilt.
    template <class RecordFilter>
    static void rewriteRecords(const std::string& table, const RecordFilter& filter) {
        detail::TableRewrite rewrite(table);
        table_filters::DataStreamFilter<RecordFilter> stream(filter, &rewrite.source());
        rewrite.dump(boost::bind(&table_filters::DataStreamFilter<RecordFilter>::filterChunk, &stream,
                                 boost::placeholders::_1));
        stream.finish();
        if (stream.changed()) rewrite.commit();
    }
};

}  // namespace tavro::mail::postfix
