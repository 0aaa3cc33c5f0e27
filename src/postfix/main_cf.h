// main.cf through Postfix's own postconf: the one gateway that reads a
// parameter (postconf -h), replaces it (postconf -e under the main.cf lock)
// and edits list-valued parameters element by element. Never parses or
// writes main.cf itself; every failure is a PostfixConfigurationError.
#pragma once

#include <string>
#include <vector>

namespace tavro::mail::postfix {

// The size parameters the letter size commands read and write.
inline constexpr const char* kMessageSizeLimit = "message_size_limit";
inline constexpr const char* kMailboxSizeLimit = "mailbox_size_limit";

// Text of a failing postconf that said nothing on standard error.
inline constexpr const char* kUnknownPostconfError = "unknown error";
inline constexpr const char* kNoConfigDirectory = "unable to determine Postfix config_directory parameter";

// Elements of a list-valued parameter, split at runs of space, tab and comma;
// empty pieces appear only at the ends (a value that starts or ends with a
// separator).
std::vector<std::string> splitListValue(const std::string& value);

class MainCfManager {
public:
    // The process-wide instance; the first call asks postconf for
    // config_directory (main.cf's value, else the compiled-in default) and
    // throws PostfixConfigurationError when neither gives one.
    static MainCfManager& getInstance();

    MainCfManager(const MainCfManager&) = delete;
    MainCfManager& operator=(const MainCfManager&) = delete;

    // The value of name trimmed at both ends; with defaults, Postfix's
    // compiled-in default instead of main.cf's value.
    std::string getStringValue(const std::string& name, bool defaults = false) const;
    // Sets name to value (may be empty) with postconf -e under main.cf's lock.
    // A name that is not a parameter name, or a value with a line break or
    // another control character, is refused with std::invalid_argument before
    // postconf runs: it could otherwise become a second main.cf line.
    void replaceStringValue(const std::string& name, const std::string& value) const;
    // Adds element to the list in name unless it is already there; for
    // mynetworks an existing element still writes the value back, so main.cf
    // holds it explicitly even when it was only Postfix's default.
    void appendStringValue(const std::string& name, const std::string& element) const;
    // Removes every occurrence of element; writes only when one was removed.
    void removeListElement(const std::string& name, const std::string& element) const;
    // Rebuilds the list in name from filter.head() followed by the current
    // elements (split at commas, trimmed, empty ones skipped) that begin with
    // one of filter.prefixes(), in their order; always writes. Filter needs
    //   std::vector<std::string> head() const;
    //   std::vector<std::string> prefixes() const;
    template <class Filter>
    void filterStringValues(const std::string& name, const Filter& filter) const {
        replaceStringValue(name, filteredValue(getStringValue(name), filter.head(), filter.prefixes()));
    }
    // Adds the element "first second" to a comma-separated list unless an
    // element equal to it (after trimming) is present.
    void appendCompoundStringValue(const std::string& name, const std::string& first,
                                   const std::string& second) const;

    // config_directory + "/main.cf".
    const std::string& path() const { return path_; }

    // The new value filterStringValues writes (exposed for its template).
    static std::string filteredValue(const std::string& current, const std::vector<std::string>& head,
                                     const std::vector<std::string>& prefixes);

private:
    MainCfManager();

    std::string path_;
};

}  // namespace tavro::mail::postfix
