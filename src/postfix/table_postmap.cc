/*
 * Holds the map-name helpers and the postmap runs that table changes share. A name "type:path" is
 * split into its file and type, and the type picks the database suffix and so the database and
 * index paths. Each run goes through runPostmap, which wires the given stdin channel, an optional
 * stdout receiver and a stderr string into one process. The run's raw wait status is then judged
 * by succeeded or checkRemoval. A failure becomes a PostfixConfigurationError carrying postmap's
 * own text.
 */
#include "postfix/table_postmap.h"

#include <sys/wait.h>

#include <cstring>

#include "postfix/errors.h"
#include "postfix/postfix_tools.h"
#include "postfix/table_index.h"
#include "process/fd.h"

namespace tavro::mail::postfix::table_postmap {

using process::FD_DEVNULL;
using process::FD_PIPE;
using process::OutputReceiver;
using process::ProcessParameters;

// Splits at the first colon, so "hash:/etc/postfix/virtual" gives "/etc/postfix/virtual", and a
// name without a colon is its own path.
std::string tablePath(const std::string& table) {
    const size_t colon = table.find(':');
    return colon == std::string::npos ? table : table.substr(colon + 1);
}

// For "hash:/etc/postfix/virtual" this gives "hash"; with no colon it gives an empty type, which
// databaseSuffix reads as ".db".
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
    // Any other type name reaches here, so such a table can be neither rewritten nor given a
    // database path.
    throw PostfixConfigurationError("cannot rewrite " + table + ": unsupported lookup table type");
}

int runPostmap(const ProcessParameters& params, const process::InputChannel& input,
               const OutputReceiver& output, std::string& errors) {
    process::Pipe pipe(params);
    pipe.stdinChannel = input;
    // Without a receiver the stdout channel is left as Pipe sets it.
    if (output) pipe.stdoutChannel = process::OutputChannel(FD_PIPE, output);
    pipe.stderrChannel = process::OutputChannel(FD_PIPE, process::makeStringReceiver(errors));
    return pipe.run();
}


// A run ended by a signal fails here even if it printed nothing.
bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

[[noreturn]] void throwConfigurationError(const std::string& errors) {
    throw PostfixConfigurationError(errors.empty() ? kUnknownPostmapError : errors);
}

void checkRemoval(int status, const std::string& errors) {
    // A non-zero exit whose stderr has no panic, fatal or error line (non-strict check) is taken
    // as an absent key; death by a signal always throws.
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || checkOutput(errors, false))) return;
    throw PostfixDatabaseError(errors);
}



bool keyStoredAsWritten(const std::string& key) {
    for (const char c : key) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Any byte of 0x80 or above, or an ASCII capital, counts as changed: "bob" is kept as
        // written, "Bob" is not; an empty key passes.
        if (u >= 0x80 || (u >= 'A' && u <= 'Z')) return false;
    }
    return true;
}

bool valueStoredAsWritten(const std::string& value) {
    static const char kBlanks[] = " \t\r\f\v";
    // An empty value, or one like " x" or "x\t", fails.
    return !value.empty() && std::strchr(kBlanks, value.front()) == nullptr &&
           std::strchr(kBlanks, value.back()) == nullptr;
}

std::string databasePath(const std::string& table) {
    return tablePath(table) + databaseSuffix(tableType(table), table);
}

std::string indexPath(const std::string& table) { return tablePath(table) + kTableIndexSuffix; }

void putRecords(const std::string& table, const detail::RecordList& records) {
    // formRecord dereferences current before checking it, so records must not be empty; its false
    // after the last record ends the input.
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
                                                            // Dereferenced before any end check, so keys must
                                                            // not be empty.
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
    // Flushes a last line without a trailing newline, and only after a successful run.
    splitter.finish(line);
}

}  // namespace tavro::mail::postfix::table_postmap
