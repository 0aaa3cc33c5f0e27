#include "postfix/table_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <ios>
#include <algorithm>
#include <utility>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "postfix/errors.h"
#include "util/raii.h"
#include "postfix/postfix_tools.h"
#include "postfix/table_index.h"
#include "postfix/tables.h"
#include "process/fd.h"
#include "util/atomic_replace.h"
#include "util/errors.h"
#include "util/unique_fd.h"

namespace tavro::mail::postfix {

using process::FD_DEVNULL;
using process::FD_PIPE;
using process::InputProvider;
using process::OutputReceiver;
using process::ProcessParameters;

namespace {

// The file part of a map name "type:path"; the whole name when it
// has no type.
std::string tablePath(const std::string& table) {
    const size_t colon = table.find(':');
    return colon == std::string::npos ? table : table.substr(colon + 1);
}

std::string tableType(const std::string& table) {
    const size_t colon = table.find(':');
    return colon == std::string::npos ? std::string() : table.substr(0, colon);
}

// The file postmap builds for a table of this type next to its source. A
// name without a type gets Postfix's default_database_type, hash on Debian.
std::string databaseSuffix(const std::string& type, const std::string& table) {
    if (type.empty() || type == "hash" || type == "btree") return ".db";
    if (type == "cdb") return ".cdb";
    if (type == "lmdb") return ".lmdb";
    throw PostfixConfigurationError("cannot rewrite " + table + ": unsupported lookup table type");
}

// Runs postmap with stderr collected into errors; returns the raw wait status.
int runPostmap(const ProcessParameters& params, const process::InputChannel& input,
               const OutputReceiver& output, std::string& errors) {
    process::Pipe pipe(params);
    pipe.stdinChannel = input;
    if (output) pipe.stdoutChannel = process::OutputChannel(FD_PIPE, output);
    pipe.stderrChannel = process::OutputChannel(FD_PIPE, process::makeStringReceiver(errors));
    return pipe.run();
}

// The text source of a rewrite is "<table>.rewrite.XXXXXX".
constexpr const char* kRewriteInfix = ".rewrite.";
constexpr size_t kTemplateLength = 6;

bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

[[noreturn]] void throwConfigurationError(const std::string& errors) {
    throw PostfixConfigurationError(errors.empty() ? kUnknownPostmapError : errors);
}

// An absent key makes postmap -d exit non-zero without an error line.
void checkRemoval(int status, const std::string& errors) {
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || checkOutput(errors, false))) return;
    throw PostfixDatabaseError(errors);
}

void unlinkQuietly(const std::string& path) {
    if (path.empty()) return;
    const int saved = errno;
    ::unlink(path.c_str());
    errno = saved;
}


// The records a change through postmap leaves in the table are the ones
// given only when postmap stores them as written: keys it would not fold,
// values without blanks at the ends it would trim.
bool keyStoredAsWritten(const std::string& key) {
    for (const char c : key) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x80 || (u >= 'A' && u <= 'Z')) return false;
    }
    return true;
}

bool valueStoredAsWritten(const std::string& value) {
    static const char kBlanks[] = " \t\r\f\v";
    return !value.empty() && std::strchr(kBlanks, value.front()) == nullptr &&
           std::strchr(kBlanks, value.back()) == nullptr;
}

std::string databasePath(const std::string& table) {
    return tablePath(table) + databaseSuffix(tableType(table), table);
}

std::string indexPath(const std::string& table) { return tablePath(table) + kTableIndexSuffix; }

// Keeps an existing index in step with one addition or removal under the
// table's lock: when it described the table before, it records the change
// and the table's new identity once done() is called; otherwise (or when it
// cannot) it is left not describing the table, to be rebuilt before use.
class IndexFollower {
public:
    IndexFollower(const std::string& table, const std::vector<std::pair<std::string, std::string>>& puts,
                  const std::vector<std::string>& removed)
        : database_(databasePath(table)), puts_(puts), removed_(removed) {
        const std::string path = indexPath(table);
        if (!TableIndex::exists(path)) return;
        try {
            index_.emplace(path, false);
            const std::optional<FileIdentity> before = FileIdentity::of(database_);
            if (!before || !index_->describes(*before)) {
                index_.reset();
                return;
            }
            bool asWritten = true;
            for (const auto& record : puts_)
                asWritten = asWritten && keyStoredAsWritten(record.first) && valueStoredAsWritten(record.second);
            for (const std::string& key : removed_) asWritten = asWritten && keyStoredAsWritten(key);
            // Forgotten before postmap runs: a run killed half-way must not
            // leave an index that still claims the old table.
            index_->forget();
            if (!asWritten) index_.reset();
        } catch (const TableIndexError&) {
            index_.reset();
        }
    }

    void done() {
        if (!index_) return;
        const std::optional<FileIdentity> after = FileIdentity::of(database_);
        if (!after) return;
        try {
            index_->apply(puts_, removed_, *after);
        } catch (const TableIndexError&) {
            // Left forgotten: rebuilt before its next use.
        }
    }

private:
    std::string database_;
    std::vector<std::pair<std::string, std::string>> puts_;
    std::vector<std::string> removed_;
    std::optional<TableIndex> index_;
};

}  // namespace

bool checkOutput(const std::string& text, bool strict) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;

        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon + 1 >= line.size()) continue;
        size_t pos = line.find_first_not_of(' ', colon + 1);
        if (pos == std::string::npos || pos + 1 >= line.size()) continue;
        if (line.find(':', pos) == std::string::npos) continue;
        const std::string word = line.substr(pos, 6);
        if (word == "panic:" || word == "fatal:" || word == "error:") return false;
        if (strict && line.compare(pos, 8, "warning:") != 0) return false;
    }
    return true;
}

namespace detail {

void checkKey(const std::string& key) {
    // A key postmap would skip or split: the addition would report success.
    if (!tables::isTableKey(key)) throw std::invalid_argument("invalid lookup table key '" + table_filters::detail::printable(key) + "'");
}

void checkRecord(const std::string& key, const std::string& value) {
    checkKey(key);
    // postmap skips a record without a value with only a warning; refusing
    // it here keeps a lost record from being reported as added.
    const bool blank = value.find_first_not_of(" \t\r\f\v") == std::string::npos;
    if (blank || value.find_first_of(std::string("\n\0", 2)) != std::string::npos)
        throw std::invalid_argument("invalid lookup table value '" + table_filters::detail::printable(value) +
                                    "' for key '" + key + "'");
}

// Additions and removals take the table's lock as a rewrite does: a record
// added between a rewrite's dump and its rebuild would otherwise be lost.
// The index follows them when it described the table before.
void addRecordList(const std::string& table, const RecordList& records) {
    const std::string path = tablePath(table);
    MKLock lock(path);
    IndexFollower follower(table, records, {});
    auto current = records.cbegin();
    const auto last = records.cend();
    std::string errors;
    const int status = runPostmap(
        ProcessParameters(kPostmapPath, "-r", "-i", table),
        process::InputChannel(FD_PIPE, [&](std::vector<char>& buffer) { return formRecord(buffer, current, last); }),
        OutputReceiver(), errors);
    if (!succeeded(status)) throwConfigurationError(errors);
    follower.done();
}

void removeKeyList(const std::string& table, const std::vector<std::string>& keys, bool oneAsArgument) {
    const std::string path = tablePath(table);
    MKLock lock(path);
    IndexFollower follower(table, {}, keys);
    std::string errors;
    int status;
    if (oneAsArgument && keys.size() == 1 && keys.front() != "-") {
        status = runPostmap(ProcessParameters(kPostmapPath, "-d", keys.front(), table),
                            process::InputChannel(FD_DEVNULL), OutputReceiver(), errors);
    } else {
        // As an argument "-" would make postmap read keys from its stdin.
        auto current = keys.cbegin();
        status = runPostmap(ProcessParameters(kPostmapPath, "-d", "-", table),
                            process::InputChannel(FD_PIPE,
                                                  [&](std::vector<char>& buffer) {
                                                      buffer.insert(buffer.end(), current->begin(), current->end());
                                                      buffer.push_back('\n');
                                                      ++current;
                                                      return current != keys.cend();
                                                  }),
                            OutputReceiver(), errors);
    }
    checkRemoval(status, errors);
    follower.done();
}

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

// Every line of the table's dump, to sink.
void dumpLines(const std::string& table, const std::function<void(const std::string&)>& sink) {
    table_filters::LineSplitter splitter;
    const auto line = [&sink](std::string& text) { sink(text); };
    std::string errors;
    const auto chunk = [&splitter, &line](const std::vector<char>& data) { splitter.feed(data, line); };
    const int status =
        runPostmap(ProcessParameters(kPostmapPath, "-s", table), process::InputChannel(FD_DEVNULL), chunk, errors);
    if (!succeeded(status)) throwConfigurationError(errors);
    splitter.finish(line);
}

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
            ::unlink(indexPath(table).c_str());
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

}  // namespace

bool filterInPlace(const std::string& table, const std::function<bool(std::string&)>& filter,
                   const table_filters::Reach& reach) {
    const std::string type = tableType(table);
    if (!type.empty() && type != "hash" && type != "btree") return false;  // not updated in place
    MKLock lock(tablePath(table));

    std::vector<RecordChange> changes;
    std::string line;
    auto takeLine = [&](const std::string& original) {
        static const char kBlanks[] = " \t";
        const size_t keyEnd = std::min(original.find_first_of(kBlanks), original.size());
        line = original;
        if (!filter(line)) {
            changes.push_back({original.substr(0, keyEnd), std::string(), std::string(), true});
        } else if (!table_filters::detail::sameRecord(original, line)) {
            const size_t newKeyEnd = std::min(line.find(' '), line.size());
            const size_t valueStart = std::min(line.find_first_not_of(' ', newKeyEnd), line.size());
            changes.push_back({original.substr(0, keyEnd), line.substr(0, newKeyEnd), line.substr(valueStart), false});
        }
    };

    // The records the filter can reach, from the index; without one, from
    // one pass over the dump, keeping a hash of every key (a false match
    // only sends the change to the rewrite).
    std::unique_ptr<TableIndex> index = currentIndex(table);
    std::vector<size_t> keyHashes;
    const std::hash<std::string> hasher;
    bool found = false;
    if (index && reach.known) {
        try {
            for (const auto& [key, value] : index->reachable(reach)) takeLine(key + "\t" + value);
            found = true;
        } catch (const TableIndexError&) {
            changes.clear();
            index.reset();
        }
    }
    if (!found) {
        dumpLines(table, [&](const std::string& original) {
            keyHashes.push_back(hasher(original.substr(0, std::min(original.find_first_of(" \t"), original.size()))));
            takeLine(original);
        });
        std::sort(keyHashes.begin(), keyHashes.end());
    }
    if (changes.empty()) return true;
    if (changes.size() > kInPlaceLimit) return false;

    // The rewrite keeps the first of two records with one key: any new key
    // that meets another record's key goes to the rewrite.
    std::unordered_set<std::string> changedKeys;
    for (const RecordChange& change : changes) changedKeys.insert(change.oldKey);
    std::unordered_set<std::string> newKeys;
    RecordList puts;
    for (const RecordChange& change : changes) {
        if (change.dropped) continue;
        if (!keyStoredAsWritten(change.newKey) || !newKeys.insert(change.newKey).second) return false;
        if (!changedKeys.count(change.newKey)) {
            bool taken = false;
            if (found) {
                try {
                    taken = index->hasKey(change.newKey);
                } catch (const TableIndexError&) {
                    taken = true;
                }
            } else {
                taken = std::binary_search(keyHashes.begin(), keyHashes.end(), hasher(change.newKey));
            }
            if (taken) return false;
        }
        try {
            checkRecord(change.newKey, change.newValue);
        } catch (const std::invalid_argument&) {
            return false;
        }
        if (!valueStoredAsWritten(change.newValue)) return false;
        puts.emplace_back(change.newKey, change.newValue);
    }
    std::vector<std::string> removed;
    for (const RecordChange& change : changes)
        if (!newKeys.count(change.oldKey)) removed.push_back(change.oldKey);

    if (index) {
        try {
            index->forget();  // until the change below is recorded
        } catch (const TableIndexError&) {
            index.reset();
        }
    }
    // New and changed records first: an address that is there before and
    // after the change is never missing in between.
    std::string errors;
    if (!puts.empty()) {
        auto current = puts.cbegin();
        const auto last = puts.cend();
        const int added = runPostmap(
            ProcessParameters(kPostmapPath, "-r", "-i", table),
            process::InputChannel(FD_PIPE, [&](std::vector<char>& buffer) { return formRecord(buffer, current, last); }),
            OutputReceiver(), errors);
        if (!succeeded(added)) throwConfigurationError(errors);
    }
    if (!removed.empty()) {
        auto current = removed.cbegin();
        errors.clear();
        const int gone = runPostmap(ProcessParameters(kPostmapPath, "-d", "-", table),
                                    process::InputChannel(FD_PIPE,
                                                          [&](std::vector<char>& buffer) {
                                                              buffer.insert(buffer.end(), current->begin(),
                                                                            current->end());
                                                              buffer.push_back('\n');
                                                              ++current;
                                                              return current != removed.cend();
                                                          }),
                                    OutputReceiver(), errors);
        checkRemoval(gone, errors);
    }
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

TableRewrite::TableRewrite(const std::string& table)
    : table_(table),
      path_(tablePath(table)),
      type_(tableType(table)),
      suffix_(databaseSuffix(type_, table)),
      lock_(path_),
      source_(path_ + kRewriteInfix) {
    source_.exceptions(std::ios::badbit | std::ios::failbit);
    removeLeftovers();
}

void TableRewrite::removeLeftovers() const {
    // Under the table's lock no other rewrite of it runs, so any source or
    // database of an earlier rewrite was left by one that was killed.
    const size_t slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
    const std::string base = path_.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::string own = source_.path().substr(slash == std::string::npos ? 0 : slash + 1);
    const std::string prefix = base + kRewriteInfix;
    const std::string stagingPrefix = "__db." + prefix;
    DirOwner folder(::opendir(dir.c_str()));
    if (!folder) return;
    // Only names mkstemp could have made for this table: the prefix, six
    // template characters, and nothing or the database suffix.
    auto isLeftover = [&](const std::string& name, const std::string& start, bool suffixRequired) {
        if (name.compare(0, start.size(), start) != 0) return false;
        const std::string rest = name.substr(start.size());
        if (rest.size() < kTemplateLength) return false;
        for (size_t i = 0; i < kTemplateLength; ++i)
            if (!std::isalnum(static_cast<unsigned char>(rest[i]))) return false;
        const std::string tail = rest.substr(kTemplateLength);
        return tail == suffix_ || (!suffixRequired && tail.empty());
    };
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string name = entry->d_name;
        if (name.compare(0, own.size(), own) == 0) continue;  // this rewrite's own files
        if (isLeftover(name, prefix, false) || isLeftover(name, stagingPrefix, true))
            ::unlinkat(::dirfd(folder.get()), name.c_str(), 0);
    }
}

TableRewrite::~TableRewrite() {
    unlinkQuietly(built_);
    unlinkQuietly(builderTemp_);
}

void TableRewrite::dump(const OutputReceiver& receiver) {
    // A failing writer must not leave the dump's postmap behind: keep the
    // first failure, let the dump run out, then report it.
    std::exception_ptr failure;
    auto guarded = [this, &receiver, &failure](const std::vector<char>& chunk) {
        if (failure) return;
        try {
            receiver(chunk);
        } catch (const std::ios_base::failure&) {
            // A write to the new source failed; errno still names the cause.
            failure = std::make_exception_ptr(SystemError("write " + source_.path()));
        } catch (...) {
            failure = std::current_exception();
        }
    };
    std::string errors;
    const int status = runPostmap(ProcessParameters(kPostmapPath, "-s", table_),
                                  process::InputChannel(FD_DEVNULL), guarded, errors);
    if (failure) std::rethrow_exception(failure);
    if (!succeeded(status)) throwConfigurationError(errors);
}

void TableRewrite::commit() {
    try {
        source_.close();
    } catch (const std::ios_base::failure&) {
        throw SystemError("write " + source_.path());
    }
    const std::string sourcePath = source_.path();
    built_ = sourcePath + suffix_;
    if (suffix_ == ".db") {
        // Berkeley DB stages a new file as "__db.<name>" in the same folder.
        const size_t slash = sourcePath.rfind('/');
        const size_t base = slash == std::string::npos ? 0 : slash + 1;
        builderTemp_ = sourcePath.substr(0, base) + "__db." + sourcePath.substr(base) + suffix_;
    }

    std::string errors;
    const std::string mapName = type_.empty() ? sourcePath : type_ + ":" + sourcePath;
    const int status = runPostmap(ProcessParameters(kPostmapPath, mapName), process::InputChannel(FD_DEVNULL),
                                  OutputReceiver(), errors);
    if (!succeeded(status)) throwConfigurationError(errors);

    const std::string target = path_ + suffix_;
    const int fd = retryEintr([&] { return ::open(built_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) throw SystemError("open " + built_);
    process::FdOwner built;
    built.seize(fd);
    const ReplaceFailure failure =
        replaceAtomically(built.get(), built_, target, ReplaceAttributes::fromTarget, nullptr, [&built] {
            try {
                built.close();
                return true;
            } catch (const SystemError& e) {
                errno = e.code();
                return false;
            }
        });
    if (failure) throw SystemError(std::string(failure.step) + " " + failure.path, failure.error);
    built_.clear();
}

}  // namespace detail

void TableStore::addRecord(const std::string& table, const std::string& key, const std::string& value) {
    const std::vector<std::pair<std::string, std::string>> records{{key, value}};
    addRecords(table, records.begin(), records.end());
}

void TableStore::ensureTable(const std::string& table) {
    const std::string path = tablePath(table);
    const std::string database = path + databaseSuffix(tableType(table), table);
    MKLock lock(path);
    struct stat st;
    if (::lstat(database.c_str(), &st) == 0) return;
    if (errno != ENOENT) throw SystemError("stat " + database);
    // Incremental mode with nothing to read creates the database and adds
    // nothing; no text source is needed.
    std::string errors;
    const int status = runPostmap(ProcessParameters(kPostmapPath, "-i", table), process::InputChannel(FD_DEVNULL),
                                  OutputReceiver(), errors);
    if (!succeeded(status)) throwConfigurationError(errors);
}

void TableStore::removeRecord(const std::string& table, const std::string& key) {
    detail::checkKey(key);
    detail::removeKeyList(table, {key}, true);
}

}  // namespace tavro::mail::postfix
