// master.cf services: a parser that keeps every byte of the file it does not
// change, the file in memory (entries and the raw lines between them), and
// the process-wide manager that moves entries between master.cf and the
// disabled set "/var/spool/postfix/tavro/master.cf.disabled" and writes each
// back atomically under its lock. Only the manager touches either file.
// Failures throw (PostfixConfigurationError for a file that cannot be read
// or parsed, std::out_of_range for an unknown service); nothing is returned
// as a status.
#pragma once

#include <boost/logic/tribool.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavro::mail::postfix {

inline constexpr const char* kDisabledMasterCf = "/var/spool/postfix/tavro/master.cf.disabled";
inline constexpr const char* kModulesNotLoaded = "modules configuration isn't loaded yet";
inline constexpr const char* kNoSuchModule = "no such module ";

// Service type, master.cf column 2. The first three values are the original
// ones; unix-dgram (Debian's postlog) and pass are what Postfix 3 adds.
enum class ModuleType { inet = 0, unix = 1, fifo = 2, unixDgram = 3, pass = 4 };

// "inet", "unix", "fifo", "unix-dgram", "pass".
const char* moduleTypeText(ModuleType type);

// One master.cf entry. -1 in wakeup or maxproc and indeterminate flags stand
// for "-".
struct ModuleInfo {
    std::string name;  // column 1: service name, port or address:port
    ModuleType type = ModuleType::inet;
    boost::logic::tribool isPrivate = boost::logic::indeterminate;
    boost::logic::tribool isUnprivileged = boost::logic::indeterminate;
    boost::logic::tribool isChroot = boost::logic::indeterminate;
    int32_t wakeup = -1;
    bool wakeupConditional = false;  // the wake-up time carried a "?"
    int32_t maxproc = -1;
    std::vector<std::string> args;  // the command and its arguments

    // The entry as one line, every field separated by a single space.
    std::string format() const;
};

typedef std::pair<std::string, ModuleType> ModuleKey;

// One file in memory: its elements in file order (an entry's complete text,
// continuation lines included, or one comment or blank line), each written
// back followed by a newline, and the entries indexed by (name, type).
class MasterCfContent {
public:
    // Replaces the text and info of an existing entry in place, otherwise
    // appends text as the new last element.
    void addModule(const ModuleInfo& info, const std::string& text);
    // Appends a comment or blank line.
    void addRaw(const std::string& text) { lines_.push_back(text); }
    // Removes the entry and its element; false when it was not there.
    bool removeModule(const std::string& name, ModuleType type);
    bool hasModule(const std::string& name, ModuleType type) const;
    // The entry's info and text; std::out_of_range "no such module NAME".
    std::pair<ModuleInfo, std::string> getModule(const std::string& name, ModuleType type) const;

    const std::list<std::string>& lines() const { return lines_; }

private:
    std::list<std::string> lines_;
    std::map<ModuleKey, ModuleInfo> modules_;
    std::map<ModuleKey, std::list<std::string>::iterator> positions_;
};

class MasterCfParser {
public:
    // Parses the whole of text into content (which should be fresh); false
    // when the text does not match the grammar (content is then partial).
    static bool parse(const std::string& text, MasterCfContent& content);
};

// Reads path into content: PostfixConfigurationError "unable to open PATH"
// for a missing, unreadable, empty or non-regular file, "unable to parse
// PATH" when the text does not match.
void loadMasterCf(const std::string& path, MasterCfContent& content);
// Replaces path with content under path's lock, through a temporary file
// beside it renamed into place; a failure leaves the old file.
void storeMasterCf(const std::string& path, const MasterCfContent& content);

class ModuleManager {
public:
    // The process-wide instance; reads config_directory through main.cf's
    // manager (PostfixConfigurationError when it is empty).
    static ModuleManager& getInstance();

    ModuleManager(const ModuleManager&) = delete;
    ModuleManager& operator=(const ModuleManager&) = delete;

    // Parses master.cf (and the disabled set when its file exists) unless
    // loaded already; force reloads, dropping unsaved changes. A parse error
    // leaves what was loaded before.
    void loadModules(bool force = false);
    // Writes what changed (everything with force); true exactly when
    // master.cf was written, so the caller knows Postfix needs a reload.
    bool storeModules(bool force = false);

    // where: true master.cf, false the disabled set, indeterminate either.
    bool hasModule(const std::string& name, ModuleType type,
                   boost::logic::tribool where = boost::logic::indeterminate) const;
    // The same places (master.cf first); std::out_of_range when absent.
    ModuleInfo getModule(const std::string& name, ModuleType type,
                         boost::logic::tribool where = boost::logic::indeterminate) const;
    // Adds a freshly formatted entry to master.cf (enabled) or the disabled
    // set, replacing one with the same key there and removing it from the
    // other place.
    void addModule(const ModuleInfo& info, bool enabled);
    // Moves a disabled entry, text unchanged, to the end of master.cf; an
    // entry already enabled is left alone; std::out_of_range when absent.
    void enableModule(const std::string& name, ModuleType type);
    // Moves an enabled entry, text unchanged, into the disabled set.
    void disableModule(const std::string& name, ModuleType type);
    // Removes the entry from both places.
    void removeModule(const std::string& name, ModuleType type);

    const std::string& masterCfPath() const { return masterCfPath_; }

private:
    ModuleManager();
    void requireLoaded() const;
    MasterCfContent& disabledContent();

    std::unique_ptr<MasterCfContent> enabled_;
    std::unique_ptr<MasterCfContent> disabled_;
    bool enabledDirty_ = false;
    bool disabledDirty_ = false;
    // A module moved into the disabled file: that file is written first.
    bool disabledGains_ = false;
    std::string masterCfPath_;
};

}  // namespace tavro::mail::postfix
