#include "operations/mailname.h"

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>

#include <iostream>
#include <vector>

#include "db/credentials_fanout.h"
#include "db/mail_auth.h"
#include "db/panel_db.h"
#include "handlers/handler_store.h"
#include "operations/default_quota.h"
#include "operations/domain_scope.h"
#include "operations/mail_home.h"
#include "postfix/mailname_manager.h"
#include "storage/maildirpp.h"
#include "util/uerr.h"

namespace tavro::mail::operations {

using postfix::MailnameManager;

namespace {

// The handlers of address removed; a failure is reported and the run goes on.
void removeHandlersOf(const std::string& address) {
    if (mass_control_handler_by_mailname(address.c_str(), nullptr, HANDLER_ACTION_REMOVE) != 0)
        uerr << "ERROR: unable to remove mail handler for " << address << std::endl;
}

void moveHandlers(const std::string& from, const std::string& to) {
    if (mass_control_handler_by_mailname(from.c_str(), to.c_str(), HANDLER_ACTION_MOVE) != 0)
        uerr << "WARNING: unable to re-assign some of mail handlers from " << from << " to " << to << std::endl;
}

bool readDomainAliases(const std::string& domain, std::vector<std::string>& aliases) {
    if (get_domaliases_by_domain(nullptr, aliases, domain) >= 0) return true;
    uerr << "ERROR: unable get domain aliases for domain " << domain << std::endl;
    return false;
}

// The credentials of newName at every alias made those at the domain:
// renamed where the alias has a row, cloned from the domain when the domain
// itself had none to rename. 0, or 1 at the first failure. The name's
// addresses at the aliases whose credentials moved follow in one pass over
// virtual, after them, as they would alias by alias.
int renameCredentialsAtAliases(const std::string& domain, const std::string& oldName, const std::string& newName,
                               int atDomain, const std::vector<std::string>& aliases) {
    std::vector<std::string> moved;
    int result = 0;
    for (const std::string& alias : aliases) {
        // An alias the panel has just added may have no credentials yet,
        // or may have copied them from the domain under a name the panel
        // had already changed: the name's credentials at the alias are
        // made those at the domain either way.
        const int known = mailAuthHasDomain(alias.c_str());
        if (known < 0 || (known && mailAuthRename(oldName.c_str(), newName.c_str(), alias.c_str()) < 0) ||
            (atDomain == 0 && mailAuthClone(newName.c_str(), domain.c_str(), newName.c_str(), alias.c_str()) < 0)) {
            result = 1;
            break;
        }
        moved.push_back(alias);
    }
    MailnameManager::renameMailnameOnDomainAliases(moved, oldName, newName);
    return result;
}

// The tables, then the mail home: vmailbox and virtual at the domain, then
// the home moved; a failure after a table was rewritten rewrites it back
// before the error goes on. A rename killed or failed after the home moved
// is finished by running it again: the home stays, the tables are filtered
// again.
void renameRecordsAndHome(const std::string& domain, const std::string& oldName, const std::string& newName) {
    const std::string oldMaildir = maildirValue(domain, oldName);
    const std::string newMaildir = maildirValue(domain, newName);
    // Renaming onto a mail name that exists would merge its records into the
    // renamed ones, and the roll-back after the failing home rename would then
    // hand them all to the old name: refuse before anything changes.
    bool homeMoved = false;
    if (oldName != newName) {
        namespace fs = boost::filesystem;
        const MaildirManager& homes = MaildirManager::getInstance();
        const fs::path newHome = homes.getMailnameHome(domain, newName);
        homeMoved = homes.renameInterrupted(domain, oldName, newName);
        if (!homeMoved && fs::symlink_status(newHome).type() != fs::file_not_found)
            throw fs::filesystem_error("mail name exists", homes.getMailnameHome(domain, oldName), newHome,
                                       boost::system::errc::make_error_code(boost::system::errc::file_exists));
    }
    MailnameManager::renameMailname(domain, oldName, newName, oldMaildir, newMaildir);
    try {
        if (!homeMoved) MaildirManager::getInstance().renameMailnameHome(domain, oldName, newName);
    } catch (...) {
        MailnameManager::restoreRename(domain, oldName, newName, oldMaildir, newMaildir);
        throw;
    }
}

unsigned char flagsOf(const Credentials& credentials) {
    unsigned char flags = 0;
    if (credentials.encrypted) flags |= MAIL_AUTH_ENCRYPTED;
    if (credentials.domainDisabled) flags |= MAIL_AUTH_DOMAIN_DISABLED;
    return flags;
}

}  // namespace

int addMailname(const std::string& domain, const std::string& mailname, std::optional<int64_t> quota) {
    const PanelSession panelSession;  // one panel connection for the whole operation
    const auto domainLock = lockDomain(domain);
    withNewHome(domain, mailname, [&] {
        dotQmail(domain, mailname).reset();
        if (quota)
            MaildirPPManager::getInstance().setMailboxQuota(domain, mailname, *quota);
        else
            removeMailboxQuota(domain, mailname);
        MailnameManager::createMailname(domain, mailname, maildirValue(domain, mailname), domainAliasesOf(domain));
    });
    return 0;
}

int removeMailname(const std::string& domain, const std::string& mailname) {
    const PanelSession panelSession;  // one panel connection for the whole operation
    const auto domainLock = lockDomain(domain);
    const std::string address = mailname + "@" + domain;
    if (remove_credentials_with_mail_aliases(mailname.c_str(), domain.c_str()) < 0) return 1;
    MailnameManager::removeMailname(domain, mailname, domainAliasesOf(domain));
    disposeMailnameHome(domain, mailname, Remove);
    if (mass_control_handler_by_mailname(address.c_str(), nullptr, HANDLER_ACTION_REMOVE) != 0)
        uerr << "WARNING: unable to remove some of mail handlers for " << address << std::endl;

    std::vector<std::string> domainAliases;
    if (!readDomainAliases(domain, domainAliases)) return 1;
    std::vector<std::string> mailAliases;
    if (get_aliases_by_mailname(nullptr, mailAliases, mailname, domain) < 0) {
        uerr << "ERROR: unable get mail aliases for mailname " << address << std::endl;
        return 1;
    }
    for (const std::string& alias : domainAliases) removeHandlersOf(mailname + "@" + alias);
    for (const std::string& local : mailAliases) removeHandlersOf(local + "@" + domain);
    for (const std::string& local : mailAliases)
        for (const std::string& alias : domainAliases) removeHandlersOf(local + "@" + alias);
    return 0;
}

int renameMailname(const std::string& domain, const std::string& oldName, const std::string& newName,
                   const Credentials& credentials) {
    const PanelSession panelSession;  // one panel connection for the whole operation
    const auto domainLock = lockDomain(domain);
    renameRecordsAndHome(domain, oldName, newName);
    // Only whether a password was handed over matters: the credentials move
    // with the name, or are dropped.
    std::vector<std::string> aliases;
    if (!credentials.password) {
        // The addresses at the domain aliases follow the mailbox whether or
        // not its credentials do; left alone, the old name at an alias would
        // still deliver to the renamed mailbox and the new one be unknown.
        if (!readDomainAliases(domain, aliases)) return 1;
        MailnameManager::renameMailnameOnDomainAliases(aliases, oldName, newName);
        if (remove_credentials_at_domains(oldName.c_str(), domain.c_str()) < 0) return 1;
    } else {
        const int atDomain = mailAuthRename(oldName.c_str(), newName.c_str(), domain.c_str());
        if (!readDomainAliases(domain, aliases)) return 1;
        if (renameCredentialsAtAliases(domain, oldName, newName, atDomain, aliases) != 0) return 1;
        if (atDomain != 0) return atDomain;
    }
    moveHandlers(oldName + "@" + domain, newName + "@" + domain);
    // The handlers at the domain aliases follow the name as its records there do.
    for (const std::string& alias : aliases) moveHandlers(oldName + "@" + alias, newName + "@" + alias);
    if (oldName != newName) MaildirManager::getInstance().finishRename(domain, newName);
    return 0;
}

int addMailbox(const std::string& domain, const std::string& mailname, const Credentials& credentials) {
    const PanelSession panelSession;  // one panel connection for the whole operation
    const auto domainLock = lockDomain(domain);
    dotQmail(domain, mailname).enableDelivery();
    // Without a password the credentials are removed instead.
    return set_passwd_for_domains(mailname.c_str(), domain.c_str(), credentials.password, flagsOf(credentials)) < 0
               ? 1
               : 0;
}

int removeMailbox(const std::string& domain, const std::string& mailname) {
    const PanelSession panelSession;  // one panel connection for the whole operation
    const auto domainLock = lockDomain(domain);
    dotQmail(domain, mailname).disableDelivery();
    return remove_credentials_with_mail_aliases(mailname.c_str(), domain.c_str()) < 0 ? 1 : 0;
}

int setPassword(const std::string& domain, const std::string& mailname, const Credentials& credentials) {
    const PanelSession panelSession;  // one panel connection for the whole operation
    const auto domainLock = lockDomain(domain);
    return set_mass_postbox_passwd(mailname.c_str(), domain.c_str(), credentials.password, flagsOf(credentials)) < 0
               ? 1
               : 0;
}

int setMailboxQuota(const std::string& domain, const std::string& mailname, int64_t quota) {
    const PanelSession panelSession;  // one panel connection for the whole operation
    MaildirPPManager::getInstance().setMailboxQuota(domain, mailname, quota);
    return 0;
}

int printMailboxSize(const std::string& domain, const std::string& mailname, bool inBlocks) {
    const long long size = get_mbox_size(mailname.c_str(), domain.c_str(), inBlocks ? 1 : 0);
    if (size < 0) return 1;
    std::cout << size << std::flush;
    return 0;
}

}  // namespace tavro::mail::operations
