// Operations on one mail domain, each whole in one function: its records in
// the lookup tables, its mail home root and quota, the credentials of the
// domain and its aliases, its mail handlers, and the rewrite service that
// must read a new domain. Domains arrive in ASCII form. Each returns the
// command's exit status (0 done, 1 after the failure was reported); the
// table and storage layers' exceptions pass through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavro::mail::operations {

// Mail home root, quota (none: no limit of its own), records, then the
// rewrite service signalled.
int addDomain(const std::string& domain, std::optional<int64_t> quota);
// Credentials, records and mail homes, then handlers (a failure there is a
// warning).
int removeDomain(const std::string& domain);
// Credentials first, so a failure there leaves the tables alone; the
// handlers follow silently.
int enableDomain(const std::string& domain);
int disableDomain(const std::string& domain);
int setDomainQuota(const std::string& domain, long long quota);

}  // namespace tavro::mail::operations
