#include "postfix/domain_manager.h"

#include <utility>
#include <vector>

#include "db/panel_db.h"
#include "postfix/database_helper.h"
#include "postfix/filters.h"
#include "postfix/tables.h"
#include "storage/maildirpp.h"
#include "util/strings.h"

namespace tavro::mail::postfix {

tavro::MKLock DomainManager::lockDomain(const std::string& domain) {
    // A name of its own: the lock files of the tables and mail homes are
    // taken inside it.
    return tavro::MKLock("mail domain " + domain);
}

namespace {

using Records = std::vector<std::pair<std::string, std::string>>;

// The aliases of a domain; a failed lookup is no aliases (it was logged).
std::vector<std::string> domainAliases(const std::string& domain) {
    std::vector<std::string> aliases;
    if (get_domaliases_by_domain(nullptr, aliases, domain) < 0) aliases.clear();
    return aliases;
}

std::list<std::string> domainAndAliases(const std::string& domain) {
    std::list<std::string> names{domain};
    append_domainaliases_by_domain(names, domain);
    return names;
}

}  // namespace

const char* const DomainManager::stdAddresses[6] = {"postmaster", "mailer-daemon", "root",
                                                    "anonymous",  "drweb",         "kluser"};

void append_domainaliases_by_domain(std::list<std::string>& list, const std::string& domain) {
    for (std::string& alias : domainAliases(domain)) list.push_back(std::move(alias));
}

void DomainManager::createDomain(const std::string& domain, bool disabled) {
    MaildirManager::getInstance().createDomainRoot(domain);
    removeDomainAlias(domain);
    BatchDatabaseHelper batch;
    createDomainRecord(batch, domain, disabled);
}

void DomainManager::createDomain(const std::string& domain, int64_t quota, bool disabled) {
    MaildirPPManager& manager = MaildirPPManager::getInstance();
    manager.createDomainRoot(domain);
    manager.setDomainQuota(domain, quota);
    removeDomainAlias(domain);
    BatchDatabaseHelper batch;
    createDomainRecord(batch, domain, disabled);
}

void DomainManager::createDomainRecord(BatchDatabaseHelper& batch, const std::string& domain, bool disabled) {
    // The role addresses go in before the domain is declared, and only once:
    // each write is a postmap run.
    createStandardDomainAddresses(batch, domain);
    if (!disabled) batch.addChange(tables::kVirtualDomains, domain, domain + "/");
}

void DomainManager::enableDomain(BatchDatabaseHelper& batch, const std::string& domain) {
    batch.addChange(tables::kVirtualDomains, domain, domain + "/");
    createStandardDomainAddresses(batch, domain);
}

void DomainManager::enableDomain(const std::string& domain) {
    BatchDatabaseHelper batch;
    enableDomain(batch, domain);
}

void DomainManager::disableDomain(const std::string& domain) {
    DatabaseHelper::removeRecord(tables::kVirtualDomains, domain);
    removeStandardDomainAddresses(domain);
}

void DomainManager::createStandardDomainAddresses(BatchDatabaseHelper& batch, const std::string& domain) {
    Records records;
    for (const char* local : stdAddresses)
        records.emplace_back(std::string(local) + "@" + domain, std::string(local) + "@" + kLocalDomain);
    batch.addChanges(tables::kVirtual, records.begin(), records.end());
}

void DomainManager::createStandardDomainAddresses(const std::string& domain) {
    BatchDatabaseHelper batch;
    createStandardDomainAddresses(batch, domain);
}

void DomainManager::removeStandardDomainAddresses(BatchDatabaseHelper& batch, const std::string& domain) {
    std::list<std::string> keys;
    for (const char* local : stdAddresses) keys.push_back(std::string(local) + "@" + domain);
    batch.removeChanges(tables::kVirtual, keys.begin(), keys.end());
}

void DomainManager::removeStandardDomainAddresses(const std::string& domain) {
    BatchDatabaseHelper batch;
    removeStandardDomainAddresses(batch, domain);
}

void DomainManager::removeDomain(const std::string& domain, OnRemoval onRemoval) {
    DatabaseHelper::removeRecord(tables::kVirtualDomains, domain);
    if (onRemoval == Remove) {
        // The records go even when files remain: a domain half there is worse.
        try {
            MaildirManager::getInstance().removeDomainRoot(domain);
        } catch (const std::exception&) {
        }
    } else if (onRemoval == Backup) {
        MaildirManager::getInstance().backupDomainRoot(domain);
    }
    removeDomainReferences(domain, false);
}

void DomainManager::removeDomainReferences(const std::string& domain, bool subdomains) {
    const database::ElementsFilter<database::NotInDomainFilter> filter(
        database::NotInDomainFilter(domain, subdomains));
    DatabaseHelper::filterRecords(tables::kVirtual, filter);
    DatabaseHelper::filterRecords(tables::kVirtualMailbox, filter);
}

void DomainManager::createDomainAlias(BatchDatabaseHelper& batch, const std::string& domain,
                                      const std::string& alias) {
    // One postmap run for the whole alias: the role addresses first, so a
    // mail name of the same local part still wins, as it did when they were
    // written separately before the map.
    Records records;
    for (const char* local : stdAddresses)
        records.emplace_back(std::string(local) + "@" + alias, std::string(local) + "@" + kLocalDomain);
    records.emplace_back(alias, "1");
    // Every mail name and mail alias of the domain in two queries on one
    // connection; a failed lookup is no names (or no aliases), as for domainAliases.
    DomainAddresses addresses;
    get_domain_addresses(nullptr, addresses, domain);
    addresses.forEachAddress([&](const std::string& local, const std::string& mailname, bool) {
        records.emplace_back(local + "@" + alias, mailname + "@" + domain);
        return true;
    });
    batch.addChanges(tables::kVirtual, records.begin(), records.end());
}

void DomainManager::createDomainAlias(const std::string& domain, const std::string& alias) {
    BatchDatabaseHelper batch;
    createDomainAlias(batch, domain, alias);
}

void DomainManager::removeDomainAlias(const std::string& alias) {
    DatabaseHelper::filterRecords(tables::kVirtual, database::ElementsFilter<database::NotInDomainFilter>(
                                                        database::NotInDomainFilter(alias, false)));
}

void DomainManager::renameDomainAlias(const std::string& oldAlias, const std::string& newAlias) {
    DatabaseHelper::filterRecords(tables::kVirtual, database::ElementsFilter<database::ReplaceDomainPart>(
                                                        database::ReplaceDomainPart(oldAlias, newAlias, false)));
}

void DomainManager::createCatchallFor(BatchDatabaseHelper& batch, const std::list<std::string>& domains,
                                      const std::string& target) {
    Records records;
    for (const std::string& name : domains) records.emplace_back("@" + name, target);
    batch.addChanges(tables::kVirtual, records.begin(), records.end());
}

void DomainManager::createCatchall(BatchDatabaseHelper& batch, const std::string& domain,
                                   const std::string& target) {
    createCatchallFor(batch, domainAndAliases(domain), target);
}

void DomainManager::createCatchall(const std::string& domain, const std::string& target) {
    BatchDatabaseHelper batch;
    createCatchall(batch, domain, target);
}

void DomainManager::removeCatchall(BatchDatabaseHelper& batch, const std::string& domain) {
    std::list<std::string> keys;
    for (const std::string& alias : domainAliases(domain)) keys.push_back("@" + alias);
    keys.push_back("@" + domain);
    batch.removeChanges(tables::kVirtual, keys.begin(), keys.end());
}

void DomainManager::removeCatchall(const std::string& domain) {
    BatchDatabaseHelper batch;
    removeCatchall(batch, domain);
}

void DomainManager::setBounceFor(BatchDatabaseHelper& batch, const std::list<std::string>& domains,
                                 const std::string& message) {
    std::string command = std::string("\"|") + kBounceProgram;
    if (!message.empty()) {
        std::string oneLine = message;
        for (char& c : oneLine)
            if (c == '\n') c = ' ';
        // Quoted once for the shell that runs the program, and once more for
        // the aliases value the local delivery agent unquotes.
        command += " " + sh_quote(sh_quote(oneLine));
    }
    command += "\"";
    Records records;
    for (const std::string& name : domains) {
        batch.addChange(tables::kAliases, kBouncePrefix + name, command);
        records.emplace_back("@" + name, kBouncePrefix + name + "@" + kLocalDomain);
    }
    batch.addChanges(tables::kVirtual, records.begin(), records.end());
}

void DomainManager::setBounce(BatchDatabaseHelper& batch, const std::string& domain, const std::string& message) {
    setBounceFor(batch, domainAndAliases(domain), message);
}

void DomainManager::setBounce(const std::string& domain, const std::string& message) {
    BatchDatabaseHelper batch;
    setBounce(batch, domain, message);
}

}  // namespace tavro::mail::postfix
