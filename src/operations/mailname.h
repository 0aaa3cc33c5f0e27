// Operations on one mail name M@D, each whole in one function: its records in
// the lookup tables, its mail home, its credentials at D and at every alias
// of D, and the mail handlers that follow its addresses. Names arrive in
// ASCII form, already checked. Each returns the command's exit status (0
// done; 1, or the credentials layer's -1 where noted, after the failure was
// reported); the table and storage layers' exceptions pass through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavro::mail::operations {

// The password handed over to a command.
struct Credentials {
    const char* password = nullptr;  // null when none was given
    bool encrypted = false;          // already crypted: stored as given
    bool domainDisabled = false;     // a domain row created on the way starts disabled
};

// Mail home, ".qmail", quota (none: the domain default) and table records.
int addMailname(const std::string& domain, const std::string& mailname, std::optional<int64_t> quota);
// Credentials everywhere, then records and mail home, then every handler of
// the name and its mail aliases at the domain and its aliases.
int removeMailname(const std::string& domain, const std::string& mailname);
// Records and mail home, then the credentials (moved when a password was
// given, else dropped) and the records at every domain alias, then the
// handlers. A failed rename of the credentials at the domain returns -1.
int renameMailname(const std::string& domain, const std::string& oldName, const std::string& newName,
                   const Credentials& credentials);
// Delivery into the Maildir, then the credentials at D and its aliases
// (removed when no password was given).
int addMailbox(const std::string& domain, const std::string& mailname, const Credentials& credentials);
// Delivery off, then the credentials at D and its aliases removed.
int removeMailbox(const std::string& domain, const std::string& mailname);
// The credentials of M and of its mail aliases, at D and its aliases.
int setPassword(const std::string& domain, const std::string& mailname, const Credentials& credentials);
int setMailboxQuota(const std::string& domain, const std::string& mailname, int64_t quota);
// Prints the mailbox size (bytes, or blocks) without a newline.
int printMailboxSize(const std::string& domain, const std::string& mailname, bool inBlocks);

}  // namespace tavro::mail::operations
