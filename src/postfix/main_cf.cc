/*
 * Reads and edits main.cf parameters by running postconf as a child process, never by parsing the
 * file here. runPostconf starts postconf with standard input from /dev/null, always captures
 * standard error and captures standard output only for reads, and succeeded judges the wait
 * status. Every read goes through getStringValue and every write through replaceStringValue, which
 * checks the name and value, holds the main.cf lock while postconf -e runs and then syncs the
 * directory. The list editors read the current value, split it, change the elements and write the
 * result once.
 */
#include "postfix/main_cf.h"

#include <sys/wait.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "postfix/table_store.h"
#include "postfix/errors.h"
#include "postfix/postfix_tools.h"
#include "process/pipe.h"
#include "util/dir_sync.h"
#include "util/lock.h"

namespace tavro::mail::postfix {

using process::FD_DEVNULL;
using process::FD_PIPE;
using process::ProcessParameters;

namespace {

// Runs of any of these split elements (token_compress_on), so "a, b" gives "a" and "b"; kListJoin
// is the separator written between elements.
const char* const kListSeparators = " \t,";
const char* const kListJoin = ", ";

// One postconf run: the raw wait status plus whatever was captured from standard output and
// standard error.
struct Run {
    int status = 0;
    std::string out;
    std::string err;
};

// With captureOutput false, standard output goes to /dev/null, as writes need none; standard error
// is always kept for the error text.
Run runPostconf(const ProcessParameters& params, bool captureOutput) {
    Run run;
    process::Pipe pipe(params);
    pipe.stdinChannel = process::InputChannel(FD_DEVNULL);
    pipe.stdoutChannel = captureOutput ? process::OutputChannel(FD_PIPE, process::makeStringReceiver(run.out))
                                       : process::OutputChannel(FD_DEVNULL);
    pipe.stderrChannel = process::OutputChannel(FD_PIPE, process::makeStringReceiver(run.err));
    run.status = pipe.run();
    return run;
}

// A postconf killed by a signal fails as surely as one that exits non-zero.
bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

[[noreturn]] void throwToolError(const std::string& errors) {
    // Falls back to kUnknownPostconfError so the exception never carries an empty message.
    throw PostfixConfigurationError(errors.empty() ? kUnknownPostconfError : errors);
}

// Parameter names are letters, digits and underscores; anything else (a
// leading "-" above all) would reach postconf as something other than a name.
void checkName(const std::string& name) {
    // The cast to unsigned char keeps isalnum defined for bytes above 0x7f; an empty name is
    // refused as well.
    const bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_';
    });
    if (!ok) throw std::invalid_argument("invalid main.cf parameter name '" + name + "'");
}

void checkValue(const std::string& name, const std::string& value) {
    // Tab is the only control character allowed and DEL is refused too; bytes from 0x80 up pass,
    // so UTF-8 text is accepted. Example: "a\nb" throws.
    const bool bad = std::any_of(value.begin(), value.end(), [](unsigned char c) {
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
    if (bad) throw std::invalid_argument("invalid value for main.cf parameter " + name +
                                         ": line breaks and control characters are not allowed");
}

// Unlike splitListValue, only commas separate here, and pieces are trimmed and empty ones dropped,
// so inner spaces survive: " check_x  foo , ,bar" gives "check_x  foo" and "bar".
std::vector<std::string> splitCommas(const std::string& value) {
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, value, boost::algorithm::is_any_of(","),
                            boost::algorithm::token_compress_on);
    std::vector<std::string> kept;
    for (std::string& piece : pieces) {
        boost::algorithm::trim(piece);
        if (!piece.empty()) kept.push_back(piece);
    }
    return kept;
}

}  // namespace

// An empty value gives one empty element, and ", a b" gives "", "a", "b"; callers must allow for
// these empty pieces.
std::vector<std::string> splitListValue(const std::string& value) {
    std::vector<std::string> elements;
    boost::algorithm::split(elements, value, boost::algorithm::is_any_of(kListSeparators),
                            boost::algorithm::token_compress_on);
    return elements;
}

// A function-local static is built once on first call; if the constructor throws, the next call
// tries again.
MainCfManager& MainCfManager::getInstance() {
    static MainCfManager instance;
    return instance;
}

MainCfManager::MainCfManager() {
    std::string directory;
    try {
        // main.cf's value first; only when that postconf fails is the compiled-in default (-d)
        // asked for.
        directory = getStringValue("config_directory", false);
    } catch (const PostfixConfigurationError&) {
        directory = getStringValue("config_directory", true);
    }
    if (directory.empty()) throw PostfixConfigurationError(kNoConfigDirectory);
    // path_ is also the file replaceStringValue locks.
    path_ = directory + "/main.cf";
}

std::string MainCfManager::getStringValue(const std::string& name, bool defaults) const {
    checkName(name);
    const Run run = runPostconf(defaults ? ProcessParameters(kPostconfPath, "-h", "-d", name)
                                         : ProcessParameters(kPostconfPath, "-h", name),
                                true);
    if (!succeeded(run.status)) throwToolError(run.err);
    // An empty value with clean diagnostics is a valid empty value.
    if (run.out.empty() && !checkOutput(run.err, false)) throw PostfixConfigurationError(run.err);
    // Trimming drops the newline postconf prints after the value.
    return boost::algorithm::trim_copy(run.out);
}

void MainCfManager::replaceStringValue(const std::string& name, const std::string& value) const {
    checkName(name);
    checkValue(name, value);
    Run run;
    {
        // The lock covers postconf and the directory sync only; a postconf failure is thrown after
        // it is released.
        MKLock lock(path_);
        // name and value travel as one "name=value" argument to postconf -e.
        run = runPostconf(ProcessParameters(kPostconfPath, "-e", name + "=" + value), false);
        // postconf renames its edited copy over main.cf but leaves the
        // directory unsynced: the new main.cf could be lost on a power loss.
        if (succeeded(run.status) && tavro::syncParentOf(path_) != 0)
            throw PostfixConfigurationError("cannot sync the directory of " + path_ + ": " + std::strerror(errno));
    }
    if (!succeeded(run.status)) throwToolError(run.err);
}

void MainCfManager::appendStringValue(const std::string& name, const std::string& element) const {
    // The value is what postconf reports for name, which may be Postfix's default rather than a
    // line in main.cf.
    const std::string current = getStringValue(name);
    const std::vector<std::string> elements = splitListValue(current);
    if (std::find(elements.begin(), elements.end(), element) != elements.end()) {
        if (name == "mynetworks") replaceStringValue(name, current);
        return;
    }
    // True also for the single empty element of an empty value, so "" plus "x" writes "x" with no
    // leading separator; "a" plus "x" writes "a, x".
    const bool empty = std::all_of(elements.begin(), elements.end(),
                                   [](const std::string& e) { return e.empty(); });
    // current is kept as written, its own separators included; only ", element" is added.
    replaceStringValue(name, empty ? element : current + kListJoin + element);
}

void MainCfManager::removeListElement(const std::string& name, const std::string& element) const {
    // The written value is normalized: "a b,a" without "a" becomes "b". With no match nothing is
    // written and the original formatting stays.
    const std::vector<std::string> elements = splitListValue(getStringValue(name));
    std::vector<std::string> kept;
    bool dropped = false;
    for (const std::string& e : elements) {
        if (e == element) {
            dropped = true;
        } else if (!e.empty()) {
            kept.push_back(e);
        }
    }
    if (dropped) replaceStringValue(name, boost::algorithm::join(kept, kListJoin));
}

std::string MainCfManager::filteredValue(const std::string& current, const std::vector<std::string>& head,
                                         const std::vector<std::string>& prefixes) {
    // head comes first whether or not current holds it. Example: current "permit_mynetworks,
    // check_x foo", head {"a"}, prefixes {"check_"} gives "a, check_x foo".
    std::vector<std::string> result(head);
    for (const std::string& piece : splitCommas(current)) {
        for (const std::string& prefix : prefixes) {
            // break keeps a piece that matches several prefixes from being added more than once.
            if (boost::algorithm::starts_with(piece, prefix)) {
                result.push_back(piece);
                break;
            }
        }
    }
    return boost::algorithm::join(result, kListJoin);
}

void MainCfManager::appendCompoundStringValue(const std::string& name, const std::string& first,
                                              const std::string& second) const {
    std::vector<std::string> pieces = splitCommas(getStringValue(name));
    // Trimmed so that an empty second ("first ") still equals a trimmed piece from splitCommas.
    const std::string compound = boost::algorithm::trim_copy(first + " " + second);
    if (std::find(pieces.begin(), pieces.end(), compound) != pieces.end()) return;
    pieces.push_back(first + " " + second);
    // The whole list is rewritten in the normalized form, comma-joined with empty pieces gone.
    replaceStringValue(name, boost::algorithm::join(pieces, kListJoin));
}

}  // namespace tavro::mail::postfix
