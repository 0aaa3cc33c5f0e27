#include "postfix/mailname_manager.h"

#include <cctype>
#include <exception>
#include <ostream>
#include <utility>
#include <vector>

#include "postfix/table_store.h"
#include "postfix/filters.h"
#include "postfix/tables.h"
#include "util/uerr.h"

namespace tavro::mail::postfix {

const std::string doubleErrorHead = "CRITICAL ERROR: Unable to properly restore ";
const std::string doubleErrorTail =
    " used by Tavro.\nMail system may be not usable at the moment and it cannot be repaired automatically.\n"
    "Constact Norvane support to resolve this issue.";

namespace {

using Records = std::vector<std::pair<std::string, std::string>>;
using table_filters::ReplaceElementFilter;
using table_filters::ReplaceElementsFilter;
using VirtualRename = table_filters::ElementsFilter<ReplaceElementsFilter>;
using MailboxRename = table_filters::KeyValueFilter<ReplaceElementsFilter, ReplaceElementFilter>;

// An address renamed as written and, since postmap keeps keys in lower
// case, in lower case as well: a mail name made with capitals is renamed in
// its keys too.
ReplaceElementsFilter addressRename(const std::string& oldAddress, const std::string& newAddress) {
    std::string lower = oldAddress;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ReplaceElementsFilter({{oldAddress, newAddress}, {lower, newAddress}});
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

void restoreMailbox(const std::string& oldAddress, const std::string& newAddress, const std::string& oldMaildir,
                    const std::string& newMaildir) {
    restore(tables::kVirtualMailbox, tables::kVirtualMailboxDescription,
            MailboxRename(addressRename(newAddress, oldAddress), ReplaceElementFilter(newMaildir, oldMaildir)));
}

}  // namespace

void MailnameManager::createMailname(const std::string& domain, const std::string& mailname,
                                     const std::string& maildir, const std::vector<std::string>& aliasDomains) {
    const std::string address = mailname + "@" + domain;
    TableStore::addRecord(tables::kVirtualMailbox, address, maildir);
    Records records{{address, address}};
    for (const std::string& alias : aliasDomains) records.emplace_back(mailname + "@" + alias, address);
    TableStore::addRecords(tables::kVirtual, records.begin(), records.end());
}

void MailnameManager::removeMailname(const std::string& domain, const std::string& mailname,
                                     const std::vector<std::string>& aliasDomains) {
    TableStore::removeRecord(tables::kVirtualMailbox, mailname + "@" + domain);
    for (const std::string& alias : aliasDomains) TableStore::removeRecord(tables::kVirtual, mailname + "@" + alias);
    TableStore::removeRecord(tables::kVirtual, mailname + "@" + domain);
}

void MailnameManager::createMailAlias(const std::string& domain, const std::string& mailname,
                                      const std::string& alias, const std::vector<std::string>& aliasDomains) {
    const std::string target = mailname + "@" + domain;
    Records records{{alias + "@" + domain, target}};
    for (const std::string& domainAlias : aliasDomains) records.emplace_back(alias + "@" + domainAlias, target);
    TableStore::addRecords(tables::kVirtual, records.begin(), records.end());
}

void MailnameManager::removeMailAlias(const std::string& domain, const std::string& alias,
                                      const std::vector<std::string>& aliasDomains) {
    TableStore::removeRecord(tables::kVirtual, alias + "@" + domain);
    for (const std::string& domainAlias : aliasDomains)
        TableStore::removeRecord(tables::kVirtual, alias + "@" + domainAlias);
}

void MailnameManager::renameMailname(const std::string& domain, const std::string& oldName,
                                     const std::string& newName, const std::string& oldMaildir,
                                     const std::string& newMaildir) {
    const std::string oldAddress = oldName + "@" + domain;
    const std::string newAddress = newName + "@" + domain;
    TableStore::filterRecords(tables::kVirtualMailbox, MailboxRename(addressRename(oldAddress, newAddress),
                                                                     ReplaceElementFilter(oldMaildir, newMaildir)));
    try {
        TableStore::filterRecords(tables::kVirtual, VirtualRename(addressRename(oldAddress, newAddress)));
    } catch (...) {
        restoreMailbox(oldAddress, newAddress, oldMaildir, newMaildir);
        throw;
    }
}

void MailnameManager::restoreRename(const std::string& domain, const std::string& oldName,
                                    const std::string& newName, const std::string& oldMaildir,
                                    const std::string& newMaildir) {
    const std::string oldAddress = oldName + "@" + domain;
    const std::string newAddress = newName + "@" + domain;
    restore(tables::kVirtual, tables::kVirtualDescription, VirtualRename(addressRename(newAddress, oldAddress)));
    restoreMailbox(oldAddress, newAddress, oldMaildir, newMaildir);
}

void MailnameManager::renameMailnameOnDomainAliases(const std::vector<std::string>& aliasDomains,
                                                    const std::string& oldName, const std::string& newName) {
    if (aliasDomains.empty()) return;
    std::vector<std::pair<std::string, std::string>> renames;
    for (const std::string& alias : aliasDomains)
        for (const auto& rename : addressRename(oldName + "@" + alias, newName + "@" + alias).replacements)
            renames.push_back(rename);
    TableStore::filterRecords(tables::kVirtual, VirtualRename(ReplaceElementsFilter(renames)));
}

}  // namespace tavro::mail::postfix
