#include "postfix/table_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstring>
#include <string_view>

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

// Rowid tables, indexed once their rows are in: a rebuild appends rows and
// sorts each index once, where a keyed table would take a million inserts
// at random places. Keys and value elements are stored reversed, so that
// equal and suffix matches are both ranges of an index. A value element
// equal to its record's key (a mailbox that delivers to itself, most of
// virtual) is found through the key: it has no row of its own, and such a
// value is not stored again (NULL).
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS described(id INTEGER PRIMARY KEY CHECK (id = 1), device INTEGER NOT NULL,"
    " inode INTEGER NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS records(id INTEGER PRIMARY KEY, rkey TEXT NOT NULL, value TEXT);"
    "CREATE TABLE IF NOT EXISTS elements(relement TEXT NOT NULL, id INTEGER NOT NULL);"
    // The records whose value is not in the form the filters write (any
    // change rewrites them): none in the tables boxwarden writes.
    "CREATE TABLE IF NOT EXISTS odd(id INTEGER PRIMARY KEY);";
const char* const kIndexes =
    "CREATE UNIQUE INDEX IF NOT EXISTS records_rkey ON records(rkey);"
    "CREATE UNIQUE INDEX IF NOT EXISTS elements_relement ON elements(relement, id);";
// Records written by one statement in a rebuild.
constexpr size_t kRebuildBatch = 64;
// Kept in the file's user_version: a file of another layout is rebuilt.
constexpr int kLayout = 3;

// Calls found once for each of a record's value elements (as the list
// filters split them) other than its key, reversed. The buffers are the
// caller's, kept from record to record, so a rebuild makes no allocation
// per record once they have grown.
struct ElementBuffers {
    std::vector<std::string_view> strings;
    std::string reversed;
};
template <class Found>
void forEachElement(const std::string& key, const std::string& value, ElementBuffers& buffers, Found&& found) {
    using Split = table_filters::ValueListFilter<bool (*)(std::string&)>;
    std::vector<std::string_view>& strings = buffers.strings;
    strings.clear();
    for (size_t pos = 0; pos < value.size();) {
        while (pos < value.size() && Split::isListSep(value[pos])) ++pos;
        const size_t start = pos;
        while (pos < value.size() && !Split::isListSep(value[pos])) ++pos;
        if (pos > start && std::string_view(value.data() + start, pos - start) != key)
            strings.emplace_back(value.data() + start, pos - start);
    }
    if (strings.size() > 1) std::sort(strings.begin(), strings.end());
    for (size_t i = 0; i < strings.size(); ++i) {
        if (i > 0 && strings[i] == strings[i - 1]) continue;
        buffers.reversed.assign(strings[i].rbegin(), strings[i].rend());
        found(buffers.reversed);
    }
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
    // Without a copy: text must stay as it is until the statement is reset.
    Statement& bindView(int n, std::string_view text) {
        check(sqlite3_bind_text(statement_, n, text.data(), static_cast<int>(text.size()), SQLITE_STATIC));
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
    bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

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
    // One thread uses a connection (the store, under the table's lock).
    const int rc = sqlite3_open_v2(path_.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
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
        exec(("PRAGMA user_version = " + std::to_string(kLayout)).c_str());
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

// The statements that add records, kept for every record of a change or
// a rebuild. Records are numbered here and written batch rows to a
// statement (a rebuild spends a third of its time on statement runs
// otherwise); their value elements go in at once, under the same number.
class TableIndex::Inserter {
public:
    Inserter(sqlite3* db, size_t batch)
        : db_(db), batch_(batch), records_(db, recordsSql(batch).c_str()),
          element_(db, "INSERT INTO elements(relement, id) VALUES (?, ?)"),
          odd_(db, "INSERT INTO odd(id) VALUES (?)"), rkeys_(batch), values_(batch), sameAsKey_(batch) {
        Statement last(db, "SELECT coalesce(max(id), 0) FROM records");
        if (last.step()) next_ = last.number(0) + 1;
    }

    void insert(const std::string& key, const std::string& value) {
        const int64_t id = next_++;
        rkeys_[pending_].assign(key.rbegin(), key.rend());
        sameAsKey_[pending_] = value == key;
        if (!sameAsKey_[pending_]) values_[pending_].assign(value);
        if (++pending_ == batch_) flush();
        forEachElement(key, value, elements_,
                       [this, id](const std::string& relement) { element_.bindView(1, relement).bind(2, id).run(); });
        if (!table_filters::isNormalValue(value)) odd_.bind(1, id).run();
    }

    // Writes the records not yet written.
    void flush() {
        if (pending_ == 0) return;
        std::optional<Statement> partial;  // the last batch of a rebuild, short
        Statement& records = pending_ == batch_ ? records_ : partial.emplace(db_, recordsSql(pending_).c_str());
        const int64_t first = next_ - static_cast<int64_t>(pending_);
        for (size_t i = 0; i < pending_; ++i) {
            const int column = static_cast<int>(3 * i);
            records.bind(column + 1, first + static_cast<int64_t>(i)).bindView(column + 2, rkeys_[i]);
            if (!sameAsKey_[i]) records.bindView(column + 3, values_[i]);
        }
        records.run();
        pending_ = 0;
    }

private:
    static std::string recordsSql(size_t rows) {
        std::string sql = "INSERT INTO records(id, rkey, value) VALUES (?, ?, ?)";
        for (size_t i = 1; i < rows; ++i) sql += ", (?, ?, ?)";
        return sql;
    }

    sqlite3* db_;
    size_t batch_;
    Statement records_;
    Statement element_;
    Statement odd_;
    std::vector<std::string> rkeys_;
    std::vector<std::string> values_;
    std::vector<bool> sameAsKey_;
    size_t pending_ = 0;
    int64_t next_ = 1;
    ElementBuffers elements_;
};

void TableIndex::rebuild(const std::function<void(const LineSink&)>& dump, const FileIdentity& identity) {
    // Built in a file of its own and renamed over the old one: a killed
    // rebuild leaves the old index, which no longer describes the table.
    const std::string fresh = path_ + ".new";
    ::unlink(fresh.c_str());
    db_.reset();
    try {
        TableIndex building(fresh, true);
        // The file is thrown away on any failure and only renamed into place
        // once complete, so it needs no journal, sync or locks while built.
        // A second thread sorts the index (at 1,000,000 records, 1.05 s
        // against 1.2 s for the whole build, 4 MB more memory).
        building.exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA locking_mode = EXCLUSIVE;"
                      "PRAGMA threads = 2;"
                      "DROP INDEX records_rkey; DROP INDEX elements_relement; BEGIN");
        Inserter inserter(building.db_.get(), kRebuildBatch);
        std::string key;
        std::string value;
        dump([&](const std::string& line) {
            const size_t keyEnd = std::min(line.find_first_of(" \t"), line.size());
            const size_t valueStart = std::min(line.find_first_not_of(" \t", keyEnd), line.size());
            key.assign(line, 0, keyEnd);
            value.assign(line, valueStart, std::string::npos);
            inserter.insert(key, value);
        });
        inserter.flush();
        Statement describe(building.db_.get(),
                           "INSERT INTO described(id, device, inode, size, mtime_ns) VALUES (1, ?, ?, ?, ?)");
        describe.bind(1, identity.device).bind(2, identity.inode).bind(3, identity.size).bind(4, identity.mtimeNs).run();
        building.exec(kIndexes);
        building.exec("COMMIT");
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

void TableIndex::reachable(const table_filters::Reach& reach, const RecordSink& take) {
    using table_filters::Match;
    // Numbers, not records, until all are known: a domain's removal may
    // reach a good part of the table.
    std::vector<int64_t> ids;
    auto collect = [&ids](Statement& statement) {
        while (statement.step()) ids.push_back(statement.number(0));
    };
    // Strings equal to or ending with a text, among the keys and value
    // elements (a superset of the records the filter changes: it sorts
    // them out).
    auto finders = [&](const Match& match) {
        if (match.kind == Match::Prefix) throw TableIndexError("index: no prefix matches");
        const std::string text = reversed(match.text);
        const std::optional<std::string> end = prefixEnd(text);
        const char* const queries[][3] = {
            {"SELECT id FROM records WHERE rkey = ?", "SELECT id FROM records WHERE rkey >= ? AND rkey < ?",
             "SELECT id FROM records WHERE rkey >= ?"},
            {"SELECT id FROM elements WHERE relement = ?",
             "SELECT id FROM elements WHERE relement >= ? AND relement < ?",
             "SELECT id FROM elements WHERE relement >= ?"}};
        for (const auto& query : queries) {
            Statement statement(db_.get(), match.kind == Match::Equal ? query[0] : end ? query[1] : query[2]);
            statement.bind(1, text);
            if (match.kind != Match::Equal && end) statement.bind(2, *end);
            collect(statement);
        }
    };
    for (const Match& match : reach.keys) finders(match);
    for (const Match& match : reach.elements) finders(match);
    for (const Match& match : reach.values) {
        // A whole value without separators is one element.
        if (hasListSeparator(match.text)) throw TableIndexError("index: no match for this value");
        finders(match);
    }
    Statement odd(db_.get(), "SELECT id FROM odd");
    collect(odd);

    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    Statement record(db_.get(), "SELECT rkey, value FROM records WHERE id = ?");
    std::string key;
    std::string value;
    for (const int64_t id : ids) {
        record.bind(1, id);
        const bool found = record.step();
        if (found) {
            key = reversed(record.text(0));
            value = record.isNull(1) ? key : record.text(1);
        }
        record.reset();
        if (found && !take(key, value)) return;
    }
}

std::optional<int64_t> TableIndex::idOf(const std::string& key) {
    Statement query(db_.get(), "SELECT id FROM records WHERE rkey = ?");
    query.bind(1, reversed(key));
    if (!query.step()) return std::nullopt;
    return query.number(0);
}

bool TableIndex::hasKey(const std::string& key) { return idOf(key).has_value(); }

void TableIndex::apply(const Records& puts, const std::vector<std::string>& removed, const FileIdentity& identity) {
    exec("BEGIN IMMEDIATE");
    try {
        Statement current(db_.get(), "SELECT value FROM records WHERE id = ?");
        Statement dropRecord(db_.get(), "DELETE FROM records WHERE id = ?");
        Statement dropElement(db_.get(), "DELETE FROM elements WHERE relement = ? AND id = ?");
        Statement dropOdd(db_.get(), "DELETE FROM odd WHERE id = ?");
        Inserter inserter(db_.get(), 1);  // each record written before the next is looked up
        ElementBuffers buffers;
        auto drop = [&](const std::string& key) {
            const std::optional<int64_t> id = idOf(key);
            if (!id) return;
            current.bind(1, *id);
            current.step();
            const std::string value = current.isNull(0) ? key : current.text(0);
            current.reset();
            forEachElement(key, value, buffers,
                           [&](const std::string& relement) { dropElement.bindView(1, relement).bind(2, *id).run(); });
            dropOdd.bind(1, *id).run();
            dropRecord.bind(1, *id).run();
        };
        for (const std::string& key : removed) drop(key);
        for (const auto& [key, value] : puts) {
            drop(key);
            inserter.insert(key, value);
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
