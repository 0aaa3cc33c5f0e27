/*
 * Applies the domain's default mailbox quota to mail names. The default and the names following it
 * come from the panel database, and store_mbox_quota writes each quota. The C-style functions
 * return 0 on failure. The std::string wrappers turn that 0 into a boost filesystem_error naming
 * the mail home or domain root.
 */
#include "operations/default_quota.h"

#include <boost/filesystem.hpp>

#include <string>
#include <vector>

#include "db/panel_quota.h"
#include "storage/maildirpp.h"
#include "util/log.h"

namespace tavro::mail::operations {

namespace fs = boost::filesystem;

int rm_mbox_quota(const char* domain, const char* mailname) {
    long long quota = -1;
    // A zero result from the lookup returns 0 and stores nothing.
    if (!get_domain_mbox_quota(domain, &quota)) return 0;
    return store_mbox_quota(domain, mailname, quota);
}

int store_default_mbox_quota(const char* domain, long long quota) {
    std::vector<std::string> mailnames;
    // An empty list skips the loop and returns 1.
    if (!get_mailnames_following_default_quota(domain, &mailnames)) return 0;
    for (const std::string& mailname : mailnames) {
        // Stops at the first mail name that fails, leaving the names before it already changed.
        if (!store_mbox_quota(domain, mailname.c_str(), quota)) {
            messlog2(0, 0, "unable to set default mbox quota for domain '%s' (processing '%s')", domain,
                     mailname.c_str());
            return 0;
        }
    }
    return 1;
}

void removeMailboxQuota(const std::string& domain, const std::string& mailname) {
    std::string home = MaildirManager::getInstance().getMailnameHome(domain, mailname);
    if (!rm_mbox_quota(domain.c_str(), mailname.c_str()))
        throw fs::filesystem_error("unable to remove quota", home,
                                   boost::system::error_code(0, boost::system::system_category()));
}

void storeDomainQuota(const std::string& domain, int64_t quota) {
    std::string root = MaildirManager::getInstance().getDomainRoot(domain);
    if (!store_default_mbox_quota(domain.c_str(), quota))
        throw fs::filesystem_error("unable to store domain quota", root,
                                   boost::system::error_code(0, boost::system::system_category()));
}

}  // namespace tavro::mail::operations
