/*
 * Builds a mail name's Maildir value and .qmail path from the MaildirManager singleton, and
 * creates, removes or backs up mail homes through it. Removal swallows std::exception so the
 * records can go even when files stay, while backup lets its errors propagate.
 */
#include "operations/mail_home.h"

#include <sys/stat.h>

#include <exception>

#include "storage/maildir_manager.h"

namespace tavro::mail::operations {

std::string maildirValue(const std::string& domain, const std::string& mailname) {
    return MaildirManager::getInstance().getMailnameRelativeHome(domain, mailname) + "/" + kMaildirName + "/";
}

DotQMailManager dotQmail(const std::string& domain, const std::string& mailname) {
    return DotQMailManager(MaildirManager::getInstance().getMailnameHome(domain, mailname) + "/" + kDotQmailName);
}

bool createMailnameHome(const std::string& domain, const std::string& mailname) {
    MaildirManager& homes = MaildirManager::getInstance();
    struct stat st;
    // lstat does not follow links, so a symlink at the home path also counts as existing, and
    // withNewHome's roll-back will not remove it.
    const bool existed = ::lstat(homes.getMailnameHome(domain, mailname).c_str(), &st) == 0;
    homes.createMailnameHome(domain, mailname);
    return existed;
}

void disposeMailnameHome(const std::string& domain, const std::string& mailname, OnRemoval onRemoval) {
    // Keep matches neither branch and leaves the home untouched.
    if (onRemoval == Remove) {
        try {
            MaildirManager::getInstance().removeMailnameHome(domain, mailname);
        } catch (const std::exception&) {
        }
    } else if (onRemoval == Backup) {
        MaildirManager::getInstance().backupMailnameHome(domain, mailname);
    }
}

void disposeDomainRoot(const std::string& domain, OnRemoval onRemoval) {
    if (onRemoval == Remove) {
        // The records go even when files remain: a domain half there is worse.
        try {
            MaildirManager::getInstance().removeDomainRoot(domain);
        } catch (const std::exception&) {
        }
    } else if (onRemoval == Backup) {
        MaildirManager::getInstance().backupDomainRoot(domain);
    }
}

}  // namespace tavro::mail::operations
