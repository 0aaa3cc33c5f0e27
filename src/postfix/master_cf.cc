/*
 * Loads, edits and stores master.cf and a second file that holds disabled service entries.
 * MasterCfParser turns file text into MasterCfContent, which keeps every line in order, with
 * comments and blank lines as raw text, and indexes service entries by name and type so one can be
 * read, replaced or removed where it stands. ModuleManager is a singleton that holds the master.cf
 * content and an optional disabled content, moves entries between them and marks each side dirty.
 * storeModules writes only the dirty sides, in an order that keeps a moved module from being lost.
 * loadModules must run first; the other methods throw std::logic_error until it has.
 */
#include "postfix/master_cf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/spirit/home/x3.hpp>
#include <cerrno>
#include <stdexcept>

#include "postfix/errors.h"
#include "postfix/main_cf.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/lock.h"
#include "util/unique_fd.h"

namespace tavro::mail::postfix {

namespace {

namespace x3 = boost::spirit::x3;
using boost::logic::indeterminate;
using boost::logic::tribool;

// The message is kNoSuchModule followed by the name, thrown as std::out_of_range.
[[noreturn]] void throwNoSuchModule(const std::string& name) { throw std::out_of_range(kNoSuchModule + name); }

// Indeterminate fails both tests, so it falls through to '-', the master.cf mark for Postfix's
// default.
char flagChar(tribool flag) {
    if (flag) return 'y';
    if (!flag) return 'n';
    return '-';
}

// Any character but 'y' or 'n' gives indeterminate; the grammar only passes 'y', 'n' and '-'.
tribool flagValue(char c) {
    if (c == 'y') return true;
    if (c == 'n') return false;
    return indeterminate;
}

// Maps each type word to its ModuleType for the type column of the grammar.
struct ModuleTypes : x3::symbols<ModuleType> {
    ModuleTypes() {
        // The longest match wins, so "unix-dgram" is never read as "unix".
        for (ModuleType type : {ModuleType::inet, ModuleType::unix, ModuleType::fifo, ModuleType::unixDgram,
                                ModuleType::pass})
            add(moduleTypeText(type), type);
    }
};

}  // namespace

// Every enumerator has a case; the return after the switch is only reached by a value outside
// them.
const char* moduleTypeText(ModuleType type) {
    switch (type) {
        case ModuleType::inet: return "inet";
        case ModuleType::unix: return "unix";
        case ModuleType::fifo: return "fifo";
        case ModuleType::unixDgram: return "unix-dgram";
        case ModuleType::pass: return "pass";
    }
    return "inet";
}

// Rebuilds one entry line with single spaces, writing "-" for an indeterminate flag and for a
// wakeup or maxproc of -1, and "?" after a conditional wakeup. Example: smtp, inet, n, -, n, -1,
// -1, {"smtpd"} gives "smtp inet n - n - - smtpd".
std::string ModuleInfo::format() const {
    std::string text = name + " " + moduleTypeText(type) + " " + flagChar(isPrivate) + " " +
                       flagChar(isUnprivileged) + " " + flagChar(isChroot) + " ";
    text += wakeup == -1 ? std::string("-") : std::to_string(wakeup) + (wakeupConditional ? "?" : "");
    text += " ";
    text += maxproc == -1 ? std::string("-") : std::to_string(maxproc);
    for (const std::string& arg : args) text += " " + arg;
    return text;
}

// An existing key has its line replaced at its place in lines_; a new key is appended at the end,
// and positions_ records where.
void MasterCfContent::addModule(const ModuleInfo& info, const std::string& text) {
    const ModuleKey key(info.name, info.type);
    auto found = positions_.find(key);
    if (found != positions_.end()) {
        *found->second = text;
    } else {
        positions_[key] = lines_.insert(lines_.end(), text);
    }
    modules_[key] = info;
}

// False when the key is absent, leaving everything as it was; raw lines are never removed here.
bool MasterCfContent::removeModule(const std::string& name, ModuleType type) {
    const ModuleKey key(name, type);
    auto found = positions_.find(key);
    if (found == positions_.end()) return false;
    lines_.erase(found->second);
    positions_.erase(found);
    modules_.erase(key);
    return true;
}

bool MasterCfContent::hasModule(const std::string& name, ModuleType type) const {
    return modules_.count(ModuleKey(name, type)) != 0;
}

// Returns the parsed fields together with the stored line text, so enableModule and disableModule
// can move an entry without reformatting it.
std::pair<ModuleInfo, std::string> MasterCfContent::getModule(const std::string& name, ModuleType type) const {
    const ModuleKey key(name, type);
    auto found = positions_.find(key);
    if (found == positions_.end()) throwNoSuchModule(name);
    return {modules_.at(key), *found->second};
}

bool MasterCfParser::parse(const std::string& text, MasterCfContent& content) {
    using x3::char_;
    using x3::lit;
    using x3::raw;
    typedef std::string::const_iterator Iterator;
    typedef boost::iterator_range<Iterator> Range;

    // Built on the first parse and reused after.
    static const ModuleTypes types;
    ModuleInfo info;

    // Resets info at the start of every entry attempt, so fields and arguments left by an attempt
    // that failed partway do not leak into the next entry.
    auto start = [&](auto&) { info = ModuleInfo(); };
    auto setName = [&](auto& ctx) {
        const Range& r = x3::_attr(ctx);
        info.name.assign(r.begin(), r.end());
    };
    auto setType = [&](auto& ctx) { info.type = x3::_attr(ctx); };
    auto setPrivate = [&](auto& ctx) { info.isPrivate = flagValue(x3::_attr(ctx)); };
    auto setUnprivileged = [&](auto& ctx) { info.isUnprivileged = flagValue(x3::_attr(ctx)); };
    auto setChroot = [&](auto& ctx) { info.isChroot = flagValue(x3::_attr(ctx)); };
    auto setWakeup = [&](auto& ctx) { info.wakeup = x3::_attr(ctx); };
    // Only ever set to true here; start clears it for the next entry.
    auto setConditional = [&](auto&) { info.wakeupConditional = true; };
    auto setMaxproc = [&](auto& ctx) { info.maxproc = x3::_attr(ctx); };
    auto addArg = [&](auto& ctx) {
        const Range& r = x3::_attr(ctx);
        info.args.emplace_back(r.begin(), r.end());
    };
    // Fires only when the whole entry matched; the stored text is its raw span, continuation lines
    // and inline comments included, so storing writes it back unchanged.
    auto addEntry = [&](auto& ctx) {
        const Range& r = x3::_attr(ctx);
        content.addModule(info, std::string(r.begin(), r.end()));
    };
    auto addRaw = [&](auto& ctx) {
        const Range& r = x3::_attr(ctx);
        content.addRaw(std::string(r.begin(), r.end()));
    };

    // Unsigned, so no sign is read; "-" is matched as a literal and leaves wakeup or maxproc
    // unset.
    const x3::uint_parser<int32_t> number;
    // '\r' counts as a blank, so lines ending in CR LF still parse.
    const auto blank = char_(" \t\r");
    const auto comment = lit('#') >> *(char_ - '\n');
    // Blanks and a comment; an entry goes on after a newline, any lines of
    // blanks and comments, and a line that starts with a blank.
    const auto separator = *blank >> -comment >> -(lit('\n') >> *(*blank >> -comment >> '\n') >> +blank);
    // Printable ASCII without space and '#', so "a#b" reads as the word "a" followed by a comment.
    const auto word = raw[+(char_('\x21', '\x7e') - '#')];
    const auto flag = char_("yn-");
    // An entry needs a name, the type, three flags, wakeup and maxproc, and at least one argument
    // word.
    const auto entry = raw[x3::eps[start] >> raw[+char_("-a-z0-9_:.")][setName] >> separator >>
                           types[setType] >> separator >> flag[setPrivate] >> separator >>
                           flag[setUnprivileged] >> separator >> flag[setChroot] >> separator >>
                           (lit('-') | (number[setWakeup] >> -lit('?')[setConditional])) >> separator >>
                           (lit('-') | number[setMaxproc]) >> separator >> word[addArg] >>
                           *(separator >> word[addArg]) >> *blank][addEntry];
    const auto commentLine = raw[*blank >> '#' >> *(char_ - '\n')][addRaw];
    const auto emptyLine = raw[*blank][addRaw];
    // emptyLine matches even nothing, so a line that is neither an entry nor a comment leaves text
    // unread and the parse check below fails.
    const auto line = entry | commentLine | emptyLine;
    const auto file = line >> *(lit('\n') >> line);

    Iterator first = text.begin();
    // Succeeds only when the whole text was consumed.
    return x3::parse(first, text.end(), file) && first == text.end();
}

void loadMasterCf(const std::string& path, MasterCfContent& content) {
    const std::string cannotOpen = "unable to open " + path;
    // O_CLOEXEC keeps the descriptor out of any child process started meanwhile.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // An unopenable file, something other than a regular file and an empty file all give the same
    // cannotOpen error.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        throw PostfixConfigurationError(cannotOpen);
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        // A read cut short by a signal is retried; any other error aborts the load.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw PostfixConfigurationError(cannotOpen);
        if (got == 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    if (!MasterCfParser::parse(text, content)) throw PostfixConfigurationError("unable to parse " + path);
}

void storeMasterCf(const std::string& path, const MasterCfContent& content) {
    MKLock lock(path);
    // Leftover temporaries of killed runs are removed under the lock before a new one is made.
    removeKilledTemporaries(path);
    TmpFile out(path);
    for (const std::string& line : content.lines()) {
        // Checked at once, while errno still names the cause (a full disk).
        if (!(out << line << '\n' << std::flush)) throw SystemError("write " + out.path());
    }
    // The temporary is given mode 0644 before commit renames it over path.
    if (::fchmod(out.fd(), 0644) != 0)
        throw boost::filesystem::filesystem_error("chmod", out.path(),
                                                  boost::system::error_code(errno, boost::system::generic_category()));
    // Like every store here: an existing file's owner and mode are kept, the
    // data reaches the disk before the rename and the directory after it,
    // and a failure removes the temporary file and leaves the old one in place.
    out.commit(path);
}

ModuleManager& ModuleManager::getInstance() {
    static ModuleManager instance;
    return instance;
}

// master.cf is sought in the same config_directory as main.cf; the first MainCfManager call may
// throw.
ModuleManager::ModuleManager() {
    const std::string directory = MainCfManager::getInstance().getStringValue("config_directory", false);
    if (directory.empty()) throw PostfixConfigurationError(kNoConfigDirectory);
    masterCfPath_ = directory + "/master.cf";
}

void ModuleManager::requireLoaded() const {
    if (!enabled_) throw std::logic_error(kModulesNotLoaded);
}

// Creates an empty disabled content on demand, so a module can be disabled when no disabled file
// exists yet; the file appears on the next store.
MasterCfContent& ModuleManager::disabledContent() {
    if (!disabled_) disabled_ = std::make_unique<MasterCfContent>();
    return *disabled_;
}

// Both files are parsed into new objects before any member changes, so a failed load leaves the
// loaded state as it was. force reloads and drops unstored changes; a missing disabled file means
// no disabled content.
void ModuleManager::loadModules(bool force) {
    if (enabled_ && !force) return;
    auto enabled = std::make_unique<MasterCfContent>();
    loadMasterCf(masterCfPath_, *enabled);
    std::unique_ptr<MasterCfContent> disabled;
    if (::access(kDisabledMasterCf, F_OK) == 0) {
        disabled = std::make_unique<MasterCfContent>();
        loadMasterCf(kDisabledMasterCf, *disabled);
    }
    enabled_ = std::move(enabled);
    disabled_ = std::move(disabled);
    enabledDirty_ = disabledDirty_ = false;
}

bool ModuleManager::storeModules(bool force) {
    requireLoaded();
    // The file a module moves into is written before the one it leaves: a
    // run killed between the two leaves the module in both, which the rerun
    // settles, and never in neither, which would lose its definition.
    auto storeDisabled = [&] {
        if (disabled_ && (disabledDirty_ || force)) {
            storeMasterCf(kDisabledMasterCf, *disabled_);
            disabledDirty_ = false;
        }
    };
    // The disabled file as it was, put back when master.cf cannot follow, so
    // that a failed change still leaves both files as they were.
    std::unique_ptr<MasterCfContent> previous;
    // The disabled file goes first only when this session moved something into it
    // (disabledGains_); otherwise master.cf is written first.
    const bool disabledFirst = disabledGains_ && disabled_ && (disabledDirty_ || force);
    if (disabledFirst) {
        // The disabled file as it is on disk, kept to put back if master.cf cannot be written.
        if (::access(kDisabledMasterCf, F_OK) == 0) {
            previous = std::make_unique<MasterCfContent>();
            loadMasterCf(kDisabledMasterCf, *previous);
        }
        storeDisabled();
    }
    bool wroteMasterCf = false;
    if (enabledDirty_ || force) {
        try {
            storeMasterCf(masterCfPath_, *enabled_);
        } catch (...) {
            if (disabledFirst) {
                try {
                    if (previous)
                        storeMasterCf(kDisabledMasterCf, *previous);
                    else
                        ::unlink(kDisabledMasterCf);
                } catch (...) {
                    // The module is then in both files, which a rerun settles.
                }
                // The in-memory disabled content still differs from disk, so the next store writes
                // it again.
                disabledDirty_ = true;
            }
            throw;
        }
        enabledDirty_ = false;
        wroteMasterCf = true;
    }
    // Writes the disabled file after master.cf when it was not written first; when it was,
    // disabledDirty_ is already false and without force this does nothing.
    storeDisabled();
    disabledGains_ = false;
    // True only when master.cf itself was written.
    return wroteMasterCf;
}

// where true asks master.cf only, false the disabled file only, indeterminate either one.
bool ModuleManager::hasModule(const std::string& name, ModuleType type, tribool where) const {
    requireLoaded();
    const bool enabled = enabled_->hasModule(name, type);
    const bool disabled = disabled_ && disabled_->hasModule(name, type);
    if (where) return enabled;
    if (!where) return disabled;
    return enabled || disabled;
}

ModuleInfo ModuleManager::getModule(const std::string& name, ModuleType type, tribool where) const {
    requireLoaded();
    // !!where is true only for true; indeterminate prefers the enabled entry, else the disabled
    // one, whose getModule throws out_of_range when absent.
    if (!!where || (indeterminate(where) && enabled_->hasModule(name, type)))
        return enabled_->getModule(name, type).first;
    if (!disabled_) throwNoSuchModule(name);
    return disabled_->getModule(name, type).first;
}

void ModuleManager::addModule(const ModuleInfo& info, bool enabled) {
    requireLoaded();
    // The line is rebuilt from info, so the previous text and any inline comments of that entry
    // are not kept.
    const std::string text = info.format();
    if (enabled) {
        enabled_->addModule(info, text);
        enabledDirty_ = true;
        // Adding to one side removes the same key from the other, so the module ends up in one
        // file only.
        if (disabled_ && disabled_->removeModule(info.name, info.type)) disabledDirty_ = true;
    } else {
        disabledContent().addModule(info, text);
        disabledDirty_ = disabledGains_ = true;
        if (enabled_->removeModule(info.name, info.type)) enabledDirty_ = true;
    }
}

void ModuleManager::enableModule(const std::string& name, ModuleType type) {
    requireLoaded();
    if (enabled_->hasModule(name, type)) {
        // Left in both by a run killed between the two files: finish the move.
        if (disabled_ && disabled_->removeModule(name, type)) disabledDirty_ = true;
        return;
    }
    // A module in neither file is an out_of_range error.
    if (!disabled_ || !disabled_->hasModule(name, type)) throwNoSuchModule(name);
    const auto entry = disabled_->getModule(name, type);
    // The stored line text moves as it is, not reformatted.
    enabled_->addModule(entry.first, entry.second);
    disabled_->removeModule(name, type);
    enabledDirty_ = disabledDirty_ = true;
}

void ModuleManager::disableModule(const std::string& name, ModuleType type) {
    requireLoaded();
    // A module that is not enabled is left alone, even one that exists nowhere.
    if (!enabled_->hasModule(name, type)) return;
    const auto entry = enabled_->getModule(name, type);
    disabledContent().addModule(entry.first, entry.second);
    enabled_->removeModule(name, type);
    enabledDirty_ = disabledDirty_ = disabledGains_ = true;
}

// Removes the key from both sides; a module absent from both is no error.
void ModuleManager::removeModule(const std::string& name, ModuleType type) {
    requireLoaded();
    if (enabled_->removeModule(name, type)) enabledDirty_ = true;
    if (disabled_ && disabled_->removeModule(name, type)) disabledDirty_ = true;
}

}  // namespace tavro::mail::postfix
