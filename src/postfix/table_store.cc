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
#include "postfix/table_postmap.h"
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


// The postmap runs both ways of changing a table share (table_postmap.h).
namespace table_postmap {

int runPostmap(const ProcessParameters& params, const process::InputChannel& input,
               const OutputReceiver& output, std::string& errors) {
    process::Pipe pipe(params);
    pipe.stdinChannel = input;
    if (output) pipe.stdoutChannel = process::OutputChannel(FD_PIPE, output);
    pipe.stderrChannel = process::OutputChannel(FD_PIPE, process::makeStringReceiver(errors));
    return pipe.run();
}

bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

[[noreturn]] void throwConfigurationError(const std::string& errors) {
    throw PostfixConfigurationError(errors.empty() ? kUnknownPostmapError : errors);
}

void checkRemoval(int status, const std::string& errors) {
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || checkOutput(errors, false))) return;
    throw PostfixDatabaseError(errors);
}

void putRecords(const std::string& table, const detail::RecordList& records) {
    auto current = records.cbegin();
    const auto last = records.cend();
    std::string errors;
    const int status = runPostmap(
        ProcessParameters(kPostmapPath, "-r", "-i", table),
        process::InputChannel(FD_PIPE, [&](std::vector<char>& buffer) { return formRecord(buffer, current, last); }),
        OutputReceiver(), errors);
    if (!succeeded(status)) throwConfigurationError(errors);
}

void deleteKeys(const std::string& table, const std::vector<std::string>& keys) {
    auto current = keys.cbegin();
    std::string errors;
    const int status = runPostmap(ProcessParameters(kPostmapPath, "-d", "-", table),
                                  process::InputChannel(FD_PIPE,
                                                        [&](std::vector<char>& buffer) {
                                                            buffer.insert(buffer.end(), current->begin(),
                                                                          current->end());
                                                            buffer.push_back('\n');
                                                            ++current;
                                                            return current != keys.cend();
                                                        }),
                                  OutputReceiver(), errors);
    checkRemoval(status, errors);
}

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

}  // namespace table_postmap

using namespace table_postmap;

namespace {

// The text source of a rewrite is "<table>.rewrite.XXXXXX".
constexpr const char* kRewriteInfix = ".rewrite.";
constexpr size_t kTemplateLength = 6;

void unlinkQuietly(const std::string& path) {
    if (path.empty()) return;
    const int saved = errno;
    ::unlink(path.c_str());
    errno = saved;
}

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
    putRecords(table, records);
    follower.done();
}

void removeKeyList(const std::string& table, const std::vector<std::string>& keys, bool oneAsArgument) {
    const std::string path = tablePath(table);
    MKLock lock(path);
    IndexFollower follower(table, {}, keys);
    if (oneAsArgument && keys.size() == 1 && keys.front() != "-") {
        std::string errors;
        const int status = runPostmap(ProcessParameters(kPostmapPath, "-d", keys.front(), table),
                                      process::InputChannel(FD_DEVNULL), OutputReceiver(), errors);
        checkRemoval(status, errors);
    } else {
        // As an argument "-" would make postmap read keys from its stdin.
        deleteKeys(table, keys);
    }
    follower.done();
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
    if (!failure || failure.replaced) built_.clear();  // nothing left to remove
    if (failure) throw SystemError(std::string(failure.step) + " " + failure.path, failure.error);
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
