#include "postfix/mailname_manager.h"

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>

#include <cctype>
#include <exception>
#include <list>
#include <ostream>
#include <utility>
#include <vector>

#include "postfix/table_store.h"
#include "postfix/filters.h"
#include "postfix/tables.h"
#include "storage/dotqmail.h"
#include "storage/maildir_manager.h"
#include "storage/maildirpp.h"
#include "util/uerr.h"

namespace tavro::mail::postfix {

const std::string doubleErrorHead = "CRITICAL ERROR: Unable to properly restore ";
const std::string doubleErrorTail =
    " used by Tavro.\nMail system may be not usable at the moment and it cannot be repaired automatically.\n"
    "Constact Norvane support to resolve this issue.";

namespace {

using Records = std::vector<std::pair<std::string, std::string>>;
using VirtualRename = table_filters::ElementsFilter<table_filters::ReplaceElementsFilter>;
using MailboxRename = table_filters::KeyValueFilter<table_filters::ReplaceElementsFilter, table_filters::ReplaceElementFilter>;

// An address renamed as written and, since postmap keeps keys in lower
// case, in lower case as well: a mail name made with capitals is renamed in
// its keys too.
table_filters::ReplaceElementsFilter addressRename(const std::string& oldAddress, const std::string& newAddress) {
    std::string lower = oldAddress;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return table_filters::ReplaceElementsFilter({{oldAddress, newAddress}, {lower, newAddress}});
}

std::list<std::string> aliasesOf(const std::string& domain) {
    std::list<std::string> aliases;
    append_domainaliases_by_domain(aliases, domain);
    return aliases;
}

// The vmailbox value: the Maildir relative to the mail names directory.
std::string maildirValue(const std::string& domain, const std::string& mailname) {
    return MaildirManager::getInstance().getMailnameRelativeHome(domain, mailname) + "/" + kMaildirName + "/";
}

DotQMailManager dotQmail(const std::string& domain, const std::string& mailname) {
    return DotQMailManager(MaildirManager::getInstance().getMailnameHome(domain, mailname) + "/" + kDotQmailName);
}

// Rewrites a table back after a failed rename; a failure here is told to
// the operator, since the tables are then out of step with the mail homes.
template <class Filter>
void restore(const char* table, const char* description, const Filter& filter) {
    try {
        TableStore::filterRecords(table, filter);
    } catch (const std::exception&) {
        uerr << doubleErrorHead << description << doubleErrorTail << std::endl;
    }
}

// Makes the mail home, then runs the rest of a new mail name's steps; when
// one fails (a table that cannot be locked), a home made here goes again,
// so a failed run leaves no home without records.
template <class Steps>
void withNewHome(const std::string& domain, const std::string& mailname, Steps steps) {
    MaildirPPManager& manager = MaildirPPManager::getInstance();
    struct stat st;
    const bool existed = ::lstat(manager.getMailnameHome(domain, mailname).c_str(), &st) == 0;
    manager.createMailnameHome(domain, mailname);
    try {
        steps(manager);
    } catch (...) {
        if (!existed) {
            try {
                manager.removeMailnameHome(domain, mailname);
            } catch (const std::exception&) {
                // The first failure is the one reported.
            }
        }
        throw;
    }
}

// The mailbox record, then the name at the domain and at each of its aliases.
void createMailnameRecord(const std::string& domain, const std::string& mailname) {
    const std::string address = mailname + "@" + domain;
    TableStore::addRecord(tables::kVirtualMailbox, address, maildirValue(domain, mailname));
    Records records{{address, address}};
    for (const std::string& alias : aliasesOf(domain)) records.emplace_back(mailname + "@" + alias, address);
    TableStore::addRecords(tables::kVirtual, records.begin(), records.end());
}

}  // namespace

void MailnameManager::createMailname(const std::string& domain, const std::string& mailname, int64_t quota) {
    withNewHome(domain, mailname, [&](MaildirPPManager& manager) {
        dotQmail(domain, mailname).reset();
        manager.setMailboxQuota(domain, mailname, quota);
        createMailnameRecord(domain, mailname);
    });
}

void MailnameManager::createMailname(const std::string& domain, const std::string& mailname) {
    withNewHome(domain, mailname, [&](MaildirPPManager& manager) {
        dotQmail(domain, mailname).reset();
        manager.removeMailboxQuota(domain, mailname);
        createMailnameRecord(domain, mailname);
    });
}

void MailnameManager::removeMailname(const std::string& domain, const std::string& mailname,
                                     OnRemoval onRemoval) {
    TableStore::removeRecord(tables::kVirtualMailbox, mailname + "@" + domain);
    for (const std::string& alias : aliasesOf(domain))
        TableStore::removeRecord(tables::kVirtual, mailname + "@" + alias);
    TableStore::removeRecord(tables::kVirtual, mailname + "@" + domain);
    if (onRemoval == Remove) {
        try {
            MaildirManager::getInstance().removeMailnameHome(domain, mailname);
        } catch (const std::exception&) {
        }
    } else if (onRemoval == Backup) {
        MaildirManager::getInstance().backupMailnameHome(domain, mailname);
    }
}

void MailnameManager::createMailAlias(const std::string& domain, const std::string& mailname,
                                      const std::string& alias) {
    const std::string target = mailname + "@" + domain;
    Records records{{alias + "@" + domain, target}};
    for (const std::string& domainAlias : aliasesOf(domain)) records.emplace_back(alias + "@" + domainAlias, target);
    TableStore::addRecords(tables::kVirtual, records.begin(), records.end());
}

void MailnameManager::removeMailAlias(const std::string& domain, const std::string&, const std::string& alias) {
    TableStore::removeRecord(tables::kVirtual, alias + "@" + domain);
    for (const std::string& domainAlias : aliasesOf(domain))
        TableStore::removeRecord(tables::kVirtual, alias + "@" + domainAlias);
}

void MailnameManager::renameMailname(const std::string& domain, const std::string& oldName,
                                     const std::string& newName) {
    using table_filters::ReplaceElementFilter;
    const std::string oldAddress = oldName + "@" + domain;
    const std::string newAddress = newName + "@" + domain;
    const std::string oldMaildir = maildirValue(domain, oldName);
    const std::string newMaildir = maildirValue(domain, newName);

    // Renaming onto a mail name that exists would merge its records into the
    // renamed ones, and the roll-back after the failing home rename would then
    // hand them all to the old name: refuse before anything changes.
    // A rename killed after moving the home is finished instead: its tables
    // are filtered again (a no-op where already done) and the home stays.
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

    TableStore::filterRecords(tables::kVirtualMailbox,
                                  MailboxRename(addressRename(oldAddress, newAddress),
                                                ReplaceElementFilter(oldMaildir, newMaildir)));
    bool virtualDone = false;
    try {
        TableStore::filterRecords(tables::kVirtual,
                                      VirtualRename(addressRename(oldAddress, newAddress)));
        virtualDone = true;
        if (!homeMoved) MaildirManager::getInstance().renameMailnameHome(domain, oldName, newName);
    } catch (...) {
        if (virtualDone)
            restore(tables::kVirtual, tables::kVirtualDescription,
                    VirtualRename(addressRename(newAddress, oldAddress)));
        restore(tables::kVirtualMailbox, tables::kVirtualMailboxDescription,
                MailboxRename(addressRename(newAddress, oldAddress),
                              ReplaceElementFilter(newMaildir, oldMaildir)));
        throw;
    }
}

void MailnameManager::finishRename(const std::string& domain, const std::string& oldName,
                                   const std::string& newName) {
    if (oldName != newName) MaildirManager::getInstance().finishRename(domain, newName);
}

void MailnameManager::renameMailnameOnDomainAliases(const std::vector<std::string>& aliasDomains,
                                                    const std::string& oldName, const std::string& newName) {
    if (aliasDomains.empty()) return;
    std::vector<std::pair<std::string, std::string>> renames;
    for (const std::string& alias : aliasDomains)
        for (const auto& rename : addressRename(oldName + "@" + alias, newName + "@" + alias).replacements)
            renames.push_back(rename);
    TableStore::filterRecords(tables::kVirtual, table_filters::ElementsFilter<table_filters::ReplaceElementsFilter>(
                                                    table_filters::ReplaceElementsFilter(renames)));
}

void MailnameManager::enableDelivery(const std::string& domain, const std::string& mailname) {
    dotQmail(domain, mailname).enableDelivery();
}

void MailnameManager::disableDelivery(const std::string& domain, const std::string& mailname) {
    dotQmail(domain, mailname).disableDelivery();
}

void MailnameManager::addForward(const std::string& domain, const std::string& mailname, const std::string& target) {
    dotQmail(domain, mailname).addRedirect(target);
}

void MailnameManager::removeForward(const std::string& domain, const std::string& mailname,
                                    const std::string& target) {
    dotQmail(domain, mailname).removeRedirect(target);
}

}  // namespace tavro::mail::postfix
