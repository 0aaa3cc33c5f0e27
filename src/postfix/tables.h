// The Postfix lookup tables the program maintains, by map name ("type:path"), and
// the description texts used when a table has to be named to the operator.
// Only the store (table_store.h) changes them.
#pragma once

#include <cctype>
#include <string>

namespace tavro::mail::postfix::tables {

// Whether text can stand as one key (or one list element) of a table line:
// white space would split it, an empty key would continue the line before,
// and postmap reads a line starting with "#" as a comment it skips.
inline bool isTableKey(const std::string& text) {
    if (text.empty() || text[0] == '#') return false;
    for (unsigned char c : text)
        if (std::isspace(c) || c == '\0') return false;
    return true;
}

inline constexpr const char* kVirtual = "hash:/var/spool/postfix/tavro/virtual";
inline constexpr const char* kVirtualDomains = "hash:/var/spool/postfix/tavro/virtual_domains";
inline constexpr const char* kVirtualMailbox = "hash:/var/spool/postfix/tavro/vmailbox";
inline constexpr const char* kAliases = "hash:/var/spool/postfix/tavro/aliases";
inline constexpr const char* kBlacklists = "hash:/var/spool/postfix/tavro/blacklists";
// Named in the Postfix configuration only; no records are written into it.
inline constexpr const char* kPoplock = "hash:/var/spool/postfix/tavro/poplock";
// Named in the recipient restrictions; a pcre table the program never writes.
inline constexpr const char* kNoRelay = "pcre:/var/spool/postfix/tavro/no_relay.re";

inline constexpr const char* kVirtualDescription = "Postfix Virtual Aliases Database";
inline constexpr const char* kVirtualDomainsDescription = "Postfix Virtual Domains Database";
inline constexpr const char* kVirtualMailboxDescription = "Postfix Virtual Mailboxes Database";

}  // namespace tavro::mail::postfix::tables
