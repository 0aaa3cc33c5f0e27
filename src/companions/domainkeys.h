// The DomainKeys key store: one private key per mail domain in
// /etc/domainkeys/<lower-cased domain>/default, read by the signer that runs
// beside Postfix. Server-wide mail configuration like main.cf, hence here
// and not in src/storage, which holds per-mailbox data. Every domain
// name is checked to be a host name before a path is formed from it, so no
// name can reach outside the store or name the store itself. Plain functions:
// 0 or -1 (null for no result), warnings through messlog; failures inside the
// file toolkit are fatal.
#pragma once

#include "util/raii.h"

#include <memory>

namespace tavro::mail::domainkeys {

inline constexpr const char* kRoot = "/etc/domainkeys";
inline constexpr const char* kKeyFileName = "default";
// The key file belongs to root and the mail user's group, readable only.
inline constexpr unsigned kKeyFileMode = 0440;
inline constexpr unsigned kKeyDirMode = 0755;

}  // namespace tavro::mail::domainkeys

// Installs keyFile (a regular file, never read through a symbolic link) as
// the key of every domain in the comma-separated list; empty elements are
// skipped. An invalid name refuses the whole list before anything changes.
// 0 when every domain got its key, else -1.
int set_domain_key(const char* domains, const char* keyFile);
// Removes the key directory of every domain in the list, with the same
// checks. 0, or -1.
int remove_domain_key(const char* domains);
// A malloc'd path of the domain's key file, or null (null, empty or invalid
// name, too long a path).
char* get_domainkeys_file(const char* domain);
// True when the domain's key file exists and is a regular file.
bool domainkeys_enabled(const char* domain);
// Gives every target domain the key of source; 0 without doing anything
// when source has none. -1 when the key path of source cannot be formed or
// an installation fails.
int clone_domain_key(const char* source, const char* targets);

// Owner of a string returned by get_domainkeys_file.
using MallocString = tavro::FreeOwner<>;
