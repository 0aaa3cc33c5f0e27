// The panel's mailbox quota facts: a domain's default mailbox limit
// ("mbox_quota") and the mail names whose own quota follows that default.
// Plain functions over the panel database: 1 success, 0 after a warning
// (messlog2); the files that apply the quotas belong to the Maildir++ layer.
#pragma once

#include <string>
#include <vector>

// A panel mailbox quota of -1 follows the domain's default.
inline constexpr long long kPanelQuotaFollowsDefault = -1;

// The domain's "mbox_quota" limit into *quota_r: -1 (no limit) when the
// domain has none or it is not a number. 0 (nothing stored) when the domain
// is unknown or the limit cannot be read.
int get_domain_mbox_quota(const char* domain, long long* quota_r);
// The mail names of domain whose own panel quota follows the domain's
// default, in the order the database returns them.
int get_mailnames_following_default_quota(const char* domain, std::vector<std::string>* names_r);
