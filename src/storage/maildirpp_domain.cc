// The quota operations that consult the panel database; kept apart so the
// file layer links without it.
#include <boost/filesystem.hpp>

#include "storage/maildirpp.h"

namespace fs = boost::filesystem;

// A domain quota is stored as the mailbox quota of each mail name that follows the domain default,
// and this returns that call's 1 or 0.
int store_domain_quota(const char* domain, long long quota) { return store_default_mbox_quota(domain, quota); }

namespace tavro::mail {

void MaildirPPManager::removeMailboxQuota(const std::string& domain, const std::string& mailname) {
    std::string home = getMailnameHome(domain, mailname);
    // rm_mbox_quota rewrites the mail name's quota to the domain's mailbox default; a failure
    // throws with the mail home as path and a zero error code, not errno.
    if (!rm_mbox_quota(domain.c_str(), mailname.c_str()))
        throw fs::filesystem_error("unable to remove quota", home,
                                   boost::system::error_code(0, boost::system::system_category()));
}

void MaildirPPManager::setDomainQuota(const std::string& domain, int64_t quota) {
    std::string root = getDomainRoot(domain);
    // A failure throws with the domain root as path, again with a zero error code.
    if (!store_domain_quota(domain.c_str(), quota))
        throw fs::filesystem_error("unable to store domain quota", root,
                                   boost::system::error_code(0, boost::system::system_category()));
}

}  // namespace tavro::mail
