// The index beside a lookup table: an SQLite file "<table path>.index" of
// the table's keys, values and value elements, so that the records a filter
// can change are found without reading the table. It names the identity of
// the database file it describes and is used only while that identity holds;
// otherwise it is rebuilt from a dump. Only the table store uses it, under
// the table's lock. Every failure throws TableIndexError; the index is a
// cache, so callers fall back to reading the table.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "postfix/filters.h"

namespace tavro::mail::postfix {

struct TableIndexError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What tells one state of a file from another: device, inode, size and
// modification time to the nanosecond.
struct FileIdentity {
    int64_t device = 0;
    int64_t inode = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && size == other.size && mtimeNs == other.mtimeNs;
    }
    // The identity of the file at path; nothing when it cannot be read.
    static std::optional<FileIdentity> of(const std::string& path);
};

// The file name of a table's index.
inline constexpr const char* kTableIndexSuffix = ".index";

class TableIndex {
public:
    using Records = std::vector<std::pair<std::string, std::string>>;
    // Takes every line of the table's dump, one at a time.
    using LineSink = std::function<void(const std::string&)>;

    // Opens the index at path; with create unset, only an existing one.
    TableIndex(const std::string& path, bool create);
    ~TableIndex();
    TableIndex(const TableIndex&) = delete;
    TableIndex& operator=(const TableIndex&) = delete;

    // Whether the index file exists at path.
    static bool exists(const std::string& path);
    // Removes the index at path with its journal, which must never meet a
    // new index file of the same name.
    static void remove(const std::string& path);

    // Whether the index describes the database file in this state.
    bool describes(const FileIdentity& identity);

    // Replaces the index by the records dump feeds to its sink, describing
    // identity; a dump that throws leaves the old index, not described.
    void rebuild(const std::function<void(const LineSink&)>& dump, const FileIdentity& identity);

    // Hands take every record reach can change, and every record whose
    // value is not in the form the filters write (which any change
    // rewrites), one at a time, until take returns false.
    using RecordSink = std::function<bool(const std::string& key, const std::string& value)>;
    void reachable(const table_filters::Reach& reach, const RecordSink& take);

    bool hasKey(const std::string& key);

    // Records puts (added or replaced) and removed keys, and that the
    // database file is now in the state identity.
    void apply(const Records& puts, const std::vector<std::string>& removed, const FileIdentity& identity);

    // The database file changed in a way the index has not followed.
    void forget();

private:
    class Statement;
    class Inserter;
    void exec(const char* sql);
    // The number of the record with this key; nothing when there is none.
    std::optional<int64_t> idOf(const std::string& key);

    void open(bool create);
    bool empty();  // a new file, without tables yet

    std::string path_;
    bool layoutOk_ = false;  // the file has this code's layout
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_{nullptr, sqlite3_close};
};

}  // namespace tavro::mail::postfix
