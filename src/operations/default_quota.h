// Mailbox quotas that follow the domain's default: the default and the mail
// names following it come from the panel database, the files are written by
// the storage layer (store_mbox_quota). Part of the operations: it joins the
// panel's facts to the mail homes.
#pragma once

#include <cstdint>
#include <string>

namespace tavro::mail::operations {

// Stores the domain's default mailbox limit (read from the panel database)
// as the quota of mail name. Non-zero on success, 0 on failure (reported).
int rm_mbox_quota(const char* domain, const char* mailname);
// Stores quota for every mail name of domain that follows the domain default
// (panel quota -1). Non-zero on success, 0 on failure (reported).
int store_default_mbox_quota(const char* domain, long long quota);

// The same, throwing boost::filesystem::filesystem_error on failure: the
// mailbox back to the domain's default, and quota (negative: no limit) for
// every mail name that follows the default.
void removeMailboxQuota(const std::string& domain, const std::string& mailname);
void storeDomainQuota(const std::string& domain, int64_t quota);

}  // namespace tavro::mail::operations
