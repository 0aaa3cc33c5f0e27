// Mailbox quotas that follow the domain's default: the default and the mail
// names following it come from the panel database, the files are written by
// store_mbox_quota.
#include <string>
#include <vector>

#include "db/panel_quota.h"
#include "storage/maildirpp.h"
#include "util/log.h"

int rm_mbox_quota(const char* domain, const char* mailname) {
    long long quota = -1;
    if (!get_domain_mbox_quota(domain, &quota)) return 0;
    return store_mbox_quota(domain, mailname, quota);
}

int store_default_mbox_quota(const char* domain, long long quota) {
    std::vector<std::string> mailnames;
    if (!get_mailnames_following_default_quota(domain, &mailnames)) return 0;
    for (const std::string& mailname : mailnames) {
        if (!store_mbox_quota(domain, mailname.c_str(), quota)) {
            messlog2(0, 0, "unable to set default mbox quota for domain '%s' (processing '%s')", domain,
                     mailname.c_str());
            return 0;
        }
    }
    return 1;
}
