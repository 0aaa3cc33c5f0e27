// The Postfix lookup tables the program maintains, by map name ("type:path"), and
// the description texts used when a table has to be named to the operator.
// Only the store (table_store.h) changes them.
#pragma once

namespace tavro::mail::postfix::tables {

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
