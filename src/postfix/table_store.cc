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
#include <functional>
#include <memory>
#include <stdexcept>
#include <unordered_set>

#include "postfix/errors.h"
#include "util/raii.h"
#include "postfix/postfix_tools.h"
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
void addRecordLines(const std::string& table, const InputProvider& input) {
    MKLock lock(tablePath(table));
    std::string errors;
    const int status = runPostmap(ProcessParameters(kPostmapPath, "-r", "-i", table),
                                  process::InputChannel(FD_PIPE, input), OutputReceiver(), errors);
    if (!succeeded(status)) throwConfigurationError(errors);
}

void removeKeyLines(const std::string& table, const InputProvider& input) {
    MKLock lock(tablePath(table));
    std::string errors;
    const int status = runPostmap(ProcessParameters(kPostmapPath, "-d", "-", table),
                                  process::InputChannel(FD_PIPE, input), OutputReceiver(), errors);
    checkRemoval(status, errors);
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

// A key postmap stores as written: postmap folds keys to lower case, and
// a key that folds could meet another record's key where the rewrite keeps
// the first one only.
bool storedAsWritten(const std::string& key) {
    for (const char c : key) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x80 || (u >= 'A' && u <= 'Z')) return false;
    }
    return true;
}

// Past this many changed records (and a quarter of the table) one rebuild
// costs less than updating them one by one.
constexpr size_t kInPlaceLimit = 10000;

}  // namespace

bool filterInPlace(const std::string& table, const std::function<bool(std::string&)>& filter) {
    const std::string type = tableType(table);
    if (!type.empty() && type != "hash" && type != "btree") return false;  // not updated in place
    MKLock lock(tablePath(table));

    // One pass over the dump: the records the filter changes, and a hash of
    // every key (a false match only sends the change to the rewrite).
    std::vector<RecordChange> changes;
    std::vector<size_t> keyHashes;
    std::string pending;
    std::string line;
    const std::hash<std::string> hasher;
    auto takeLine = [&](const std::string& original) {
        static const char kBlanks[] = " \t";
        const size_t keyEnd = std::min(original.find_first_of(kBlanks), original.size());
        const std::string key = original.substr(0, keyEnd);
        keyHashes.push_back(hasher(key));
        line = original;
        if (!filter(line)) {
            changes.push_back({key, std::string(), std::string(), true});
        } else if (!table_filters::detail::sameRecord(original, line)) {
            const size_t newKeyEnd = std::min(line.find(' '), line.size());
            const size_t valueStart = std::min(line.find_first_not_of(' ', newKeyEnd), line.size());
            changes.push_back({key, line.substr(0, newKeyEnd), line.substr(valueStart), false});
        }
    };
    auto receiver = [&](const std::vector<char>& chunk) {
        const char* p = chunk.data();
        const char* end = p + chunk.size();
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!nl) {
                pending.append(p, end);
                return;
            }
            pending.append(p, nl);
            takeLine(pending);
            pending.clear();
            p = nl + 1;
        }
    };
    std::string errors;
    const int status = runPostmap(ProcessParameters(kPostmapPath, "-s", table), process::InputChannel(FD_DEVNULL),
                                  receiver, errors);
    if (!succeeded(status)) throwConfigurationError(errors);
    if (!pending.empty()) takeLine(pending);
    if (changes.empty()) return true;
    if (changes.size() > kInPlaceLimit && changes.size() > keyHashes.size() / 4) return false;

    // The rewrite keeps the first of two records with one key: any new key
    // that meets another record's key goes to the rewrite.
    std::sort(keyHashes.begin(), keyHashes.end());
    std::unordered_set<std::string> changedKeys;
    for (const RecordChange& change : changes) changedKeys.insert(change.oldKey);
    std::unordered_set<std::string> newKeys;
    std::vector<std::pair<std::string, std::string>> puts;
    for (const RecordChange& change : changes) {
        if (change.dropped) continue;
        if (!storedAsWritten(change.newKey) || !newKeys.insert(change.newKey).second) return false;
        if (!changedKeys.count(change.newKey) &&
            std::binary_search(keyHashes.begin(), keyHashes.end(), hasher(change.newKey)))
            return false;
        try {
            checkRecord(change.newKey, change.newValue);
        } catch (const std::invalid_argument&) {
            return false;
        }
        puts.emplace_back(change.newKey, change.newValue);
    }
    std::vector<std::string> removed;
    for (const RecordChange& change : changes)
        if (!newKeys.count(change.oldKey)) removed.push_back(change.oldKey);

    // New and changed records first: an address that is there before and
    // after the change is never missing in between.
    if (!puts.empty()) {
        auto current = puts.cbegin();
        const auto last = puts.cend();
        errors.clear();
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
    if (key == "-") {
        // As an argument "-" would make postmap read keys from its stdin.
        const std::vector<std::string> keys{key};
        removeRecords(table, keys.begin(), keys.end());
        return;
    }
    MKLock lock(tablePath(table));
    std::string errors;
    const int status = runPostmap(ProcessParameters(kPostmapPath, "-d", key, table),
                                  process::InputChannel(FD_DEVNULL), OutputReceiver(), errors);
    checkRemoval(status, errors);
}

}  // namespace tavro::mail::postfix
