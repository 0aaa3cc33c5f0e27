#include "postfix/table_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstring>
#include <set>

namespace tavro::mail::postfix {

namespace {

std::string reversed(const std::string& text) { return std::string(text.rbegin(), text.rend()); }

// The least string above every string that starts with prefix; nothing
// when there is none (a prefix of only 0xff bytes).
std::optional<std::string> prefixEnd(std::string prefix) {
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
    if (prefix.empty()) return std::nullopt;
    prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
    return prefix;
}

// The value elements as the list filters split them.
std::set<std::string> elementsOf(const std::string& value) {
    using Split = table_filters::ValueListFilter<bool (*)(std::string&)>;
    std::set<std::string> elements;
    for (size_t pos = 0; pos < value.size();) {
        while (pos < value.size() && Split::isListSep(value[pos])) ++pos;
        const size_t start = pos;
        while (pos < value.size() && !Split::isListSep(value[pos])) ++pos;
        if (pos > start) elements.insert(value.substr(start, pos - start));
    }
    return elements;
}

// Rowid tables, indexed once their rows are in: a rebuild appends rows and
// sorts each index once, where a keyed table would take a million inserts
// at random places.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS described(id INTEGER PRIMARY KEY CHECK (id = 1), device INTEGER NOT NULL,"
    " inode INTEGER NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS records(key TEXT NOT NULL, value TEXT NOT NULL, odd INTEGER NOT NULL);"
    // Each record's key and value elements, reversed: equal and suffix
    // matches are both ranges of this index.
    "CREATE TABLE IF NOT EXISTS elements(relement TEXT NOT NULL, key TEXT NOT NULL);";
const char* const kIndexes =
    "CREATE UNIQUE INDEX IF NOT EXISTS records_key ON records(key);"
    "CREATE INDEX IF NOT EXISTS records_odd ON records(odd) WHERE odd;"
    "CREATE UNIQUE INDEX IF NOT EXISTS elements_relement ON elements(relement, key);";
// Kept in the file's user_version: a file of another layout is rebuilt.
constexpr int kLayout = 2;

// The reversed strings a record is found by: its key and its value elements.
std::set<std::string> findersOf(const std::string& key, const std::string& value) {
    std::set<std::string> finders{reversed(key)};
    for (const std::string& element : elementsOf(value)) finders.insert(reversed(element));
    return finders;
}

bool hasListSeparator(const std::string& text) {
    using Split = table_filters::ValueListFilter<bool (*)(std::string&)>;
    return text.empty() || std::any_of(text.begin(), text.end(), [](char c) { return Split::isListSep(c); });
}

}  // namespace

std::optional<FileIdentity> FileIdentity::of(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    FileIdentity identity;
    identity.device = static_cast<int64_t>(st.st_dev);
    identity.inode = static_cast<int64_t>(st.st_ino);
    identity.size = static_cast<int64_t>(st.st_size);
    identity.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return identity;
}

class TableIndex::Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK)
            throw TableIndexError(std::string("index: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int n, const std::string& text) {
        check(sqlite3_bind_text(statement_, n, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int n, int64_t number) {
        check(sqlite3_bind_int64(statement_, n, number));
        return *this;
    }
    // True while rows come.
    bool step() {
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) throw TableIndexError(std::string("index: ") + sqlite3_errmsg(db_));
        return false;
    }
    void run() {
        step();
        reset();
    }
    void reset() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    std::string text(int column) const {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(statement_, column));
        return std::string(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
    }
    int64_t number(int column) const { return sqlite3_column_int64(statement_, column); }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw TableIndexError(std::string("index: ") + sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

bool TableIndex::exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

void TableIndex::remove(const std::string& path) {
    ::unlink((path + "-journal").c_str());
    ::unlink(path.c_str());
}

TableIndex::TableIndex(const std::string& path, bool create) : path_(path) { open(create); }

TableIndex::~TableIndex() = default;

void TableIndex::open(bool create) {
    if (create) {
        // Root's alone, as the panel's other private files: it names every address.
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw TableIndexError("index: open " + path_ + ": " + std::strerror(errno));
        ::close(fd);
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    db_.reset(db);
    if (rc != SQLITE_OK) throw TableIndexError("index: open " + path_);
    sqlite3_busy_timeout(db_.get(), 5000);
    // A rollback journal, gone after each commit: no files stay beside the
    // index, even when a full disk stops a change.
    exec("PRAGMA synchronous = NORMAL");
    Statement version(db_.get(), "PRAGMA user_version");
    const int64_t layout = version.step() ? version.number(0) : 0;
    version.reset();
    // That read rolled back a journal a killed change left; one SQLite did
    // not need (killed before its header was written) would otherwise stay
    // beside the index for good. Only one run at a time holds the table's
    // lock, under which every index is used.
    ::unlink((path_ + "-journal").c_str());
    if (layout == kLayout) {
        layoutOk_ = true;
    } else if (create && layout == 0 && empty()) {
        exec(kSchema);
        exec(kIndexes);
        exec("PRAGMA user_version = 2");
        layoutOk_ = true;
    }
}

void TableIndex::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message ? message : "unknown error";
        sqlite3_free(message);
        throw TableIndexError("index: " + text);
    }
}

bool TableIndex::empty() {
    Statement objects(db_.get(), "SELECT count(*) FROM sqlite_master");
    return objects.step() && objects.number(0) == 0;
}

bool TableIndex::describes(const FileIdentity& identity) {
    if (!layoutOk_) return false;
    Statement query(db_.get(), "SELECT device, inode, size, mtime_ns FROM described WHERE id = 1");
    if (!query.step()) return false;
    FileIdentity described;
    described.device = query.number(0);
    described.inode = query.number(1);
    described.size = query.number(2);
    described.mtimeNs = query.number(3);
    return described == identity;
}

void TableIndex::forget() {
    if (layoutOk_) exec("DELETE FROM described");
}

void TableIndex::insert(Statement& record, Statement& element, const std::string& key, const std::string& value) {
    record.bind(1, key).bind(2, value).bind(3, static_cast<int64_t>(!table_filters::isNormalValue(value))).run();
    for (const std::string& finder : findersOf(key, value)) element.bind(1, finder).bind(2, key).run();
}

void TableIndex::rebuild(const std::function<void(const LineSink&)>& dump, const FileIdentity& identity) {
    // Built in a file of its own and renamed over the old one: a killed
    // rebuild leaves the old index, which no longer describes the table.
    const std::string fresh = path_ + ".new";
    ::unlink(fresh.c_str());
    db_.reset();
    try {
        TableIndex building(fresh, true);
        building.exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"
                      "DROP INDEX records_key; DROP INDEX records_odd; DROP INDEX elements_relement; BEGIN");
        Statement record(building.db_.get(), "INSERT INTO records(key, value, odd) VALUES (?, ?, ?)");
        Statement element(building.db_.get(), "INSERT INTO elements(relement, key) VALUES (?, ?)");
        dump([&](const std::string& line) {
            const size_t keyEnd = std::min(line.find_first_of(" \t"), line.size());
            const size_t valueStart = std::min(line.find_first_not_of(" \t", keyEnd), line.size());
            building.insert(record, element, line.substr(0, keyEnd), line.substr(valueStart));
        });
        Statement describe(building.db_.get(),
                           "INSERT INTO described(id, device, inode, size, mtime_ns) VALUES (1, ?, ?, ?, ?)");
        describe.bind(1, identity.device).bind(2, identity.inode).bind(3, identity.size).bind(4, identity.mtimeNs).run();
        building.exec("COMMIT");
        building.exec(kIndexes);
    } catch (...) {
        ::unlink(fresh.c_str());
        open(false);
        throw;
    }
    ::unlink((path_ + "-journal").c_str());
    if (::rename(fresh.c_str(), path_.c_str()) != 0) {
        ::unlink(fresh.c_str());
        open(false);
        throw TableIndexError("index: rename " + fresh + ": " + std::strerror(errno));
    }
    open(false);
}

TableIndex::Records TableIndex::reachable(const table_filters::Reach& reach) {
    using table_filters::Match;
    std::set<std::string> keys;
    auto collect = [&keys](Statement& statement) {
        while (statement.step()) keys.insert(statement.text(0));
    };
    // Strings equal to or ending with a text, among the keys and value
    // elements (a superset of the records the filter changes: it sorts
    // them out).
    auto finders = [&](const Match& match) {
        if (match.kind == Match::Prefix) throw TableIndexError("index: no prefix matches");
        const std::string text = reversed(match.text);
        if (match.kind == Match::Equal) {
            Statement statement(db_.get(), "SELECT key FROM elements WHERE relement = ?");
            statement.bind(1, text);
            collect(statement);
            return;
        }
        const std::optional<std::string> end = prefixEnd(text);
        Statement statement(db_.get(), end ? "SELECT key FROM elements WHERE relement >= ? AND relement < ?"
                                           : "SELECT key FROM elements WHERE relement >= ?");
        statement.bind(1, text);
        if (end) statement.bind(2, *end);
        collect(statement);
    };
    for (const Match& match : reach.keys) finders(match);
    for (const Match& match : reach.elements) finders(match);
    for (const Match& match : reach.values) {
        // A whole value without separators is one element.
        if (hasListSeparator(match.text)) throw TableIndexError("index: no match for this value");
        finders(match);
    }
    Statement odd(db_.get(), "SELECT key FROM records WHERE odd");
    collect(odd);

    Records records;
    Statement record(db_.get(), "SELECT value FROM records WHERE key = ?");
    for (const std::string& key : keys) {
        record.bind(1, key);
        if (record.step()) records.emplace_back(key, record.text(0));
        record.reset();
    }
    return records;
}

bool TableIndex::hasKey(const std::string& key) {
    Statement query(db_.get(), "SELECT 1 FROM records WHERE key = ?");
    query.bind(1, key);
    return query.step();
}

void TableIndex::apply(const Records& puts, const std::vector<std::string>& removed, const FileIdentity& identity) {
    exec("BEGIN IMMEDIATE");
    try {
        Statement current(db_.get(), "SELECT value FROM records WHERE key = ?");
        Statement dropRecord(db_.get(), "DELETE FROM records WHERE key = ?");
        Statement dropFinder(db_.get(), "DELETE FROM elements WHERE relement = ? AND key = ?");
        Statement record(db_.get(), "INSERT INTO records(key, value, odd) VALUES (?, ?, ?)");
        Statement element(db_.get(), "INSERT OR IGNORE INTO elements(relement, key) VALUES (?, ?)");
        auto drop = [&](const std::string& key) {
            current.bind(1, key);
            const bool found = current.step();
            const std::string value = found ? current.text(0) : std::string();
            current.reset();
            if (!found) return;
            for (const std::string& finder : findersOf(key, value)) dropFinder.bind(1, finder).bind(2, key).run();
            dropRecord.bind(1, key).run();
        };
        for (const std::string& key : removed) drop(key);
        for (const auto& [key, value] : puts) {
            drop(key);
            insert(record, element, key, value);
        }
        Statement describe(db_.get(), "INSERT OR REPLACE INTO described(id, device, inode, size, mtime_ns) "
                                      "VALUES (1, ?, ?, ?, ?)");
        describe.bind(1, identity.device).bind(2, identity.inode).bind(3, identity.size).bind(4, identity.mtimeNs).run();
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

}  // namespace tavro::mail::postfix
