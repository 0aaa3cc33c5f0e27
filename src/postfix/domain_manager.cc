/*
 * Keeps a mail domain's records in the Postfix lookup tables. Operations that take a TableWriter
 * add their changes to it, and the overloads without one make a local TableWriter and pass it on.
 * Single-key removals go through TableStore::removeRecord. Whole-table removals and renames go
 * through TableStore::filterRecords with an element filter that is applied to every key and to
 * each value element. Role and bounce records point at kLocalDomain.
 */
#include "postfix/domain_manager.h"

#include <utility>
#include <vector>

#include "postfix/table_store.h"
#include "postfix/filters.h"
#include "postfix/tables.h"
#include "util/strings.h"

namespace tavro::mail::postfix {

namespace {

using Records = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// createStandardDomainAddresses, removeStandardDomainAddresses and writeDomainAlias all iterate
// this array, so a name added here is written, removed and aliased alike.
const char* const DomainManager::stdAddresses[6] = {"postmaster", "mailer-daemon", "root",
                                                    "anonymous",  "drweb",         "kluser"};

void DomainManager::createDomain(const std::string& domain, bool disabled) {
    // Uses NotInDomainFilter without subdomains, so only "domain" itself and names ending in
    // "@domain" are stripped; a record whose key matches, or whose value has no element left, is
    // dropped.
    removeDomainAlias(domain);
    TableWriter writer;
    createDomainRecord(writer, domain, disabled);
}

void DomainManager::createDomainRecord(TableWriter& writer, const std::string& domain, bool disabled) {
    // The role addresses go in before the domain is declared, and only once:
    // each write is a postmap run.
    createStandardDomainAddresses(writer, domain);
    // Example: "example.com" gets the virtual_domains value "example.com/".
    if (!disabled) writer.addChange(tables::kVirtualDomains, domain, domain + "/");
}

void DomainManager::enableDomain(TableWriter& writer, const std::string& domain) {
    // Writes the same records as createDomainRecord with disabled false, but with the declaration
    // first.
    writer.addChange(tables::kVirtualDomains, domain, domain + "/");
    createStandardDomainAddresses(writer, domain);
}

void DomainManager::enableDomain(const std::string& domain) {
    TableWriter writer;
    enableDomain(writer, domain);
}

void DomainManager::disableDomain(const std::string& domain) {
    // Takes no writer: the declaration is removed through TableStore, and the role addresses
    // through a writer of their own.
    TableStore::removeRecord(tables::kVirtualDomains, domain);
    removeStandardDomainAddresses(domain);
}

void DomainManager::createStandardDomainAddresses(TableWriter& writer, const std::string& domain) {
    Records records;
    for (const char* local : stdAddresses)
        records.emplace_back(std::string(local) + "@" + domain, std::string(local) + "@" + kLocalDomain);
    writer.addChanges(tables::kVirtual, records.begin(), records.end());
}

void DomainManager::createStandardDomainAddresses(const std::string& domain) {
    TableWriter writer;
    createStandardDomainAddresses(writer, domain);
}

void DomainManager::removeStandardDomainAddresses(TableWriter& writer, const std::string& domain) {
    std::list<std::string> keys;
    for (const char* local : stdAddresses) keys.push_back(std::string(local) + "@" + domain);
    writer.removeChanges(tables::kVirtual, keys.begin(), keys.end());
}

void DomainManager::removeStandardDomainAddresses(const std::string& domain) {
    TableWriter writer;
    removeStandardDomainAddresses(writer, domain);
}

void DomainManager::removeDomainRecord(const std::string& domain) {
    TableStore::removeRecord(tables::kVirtualDomains, domain);
}

void DomainManager::removeDomainReferences(const std::string& domain, bool subdomains) {
    const table_filters::ElementsFilter<table_filters::NotInDomainFilter> filter(
        table_filters::NotInDomainFilter(domain, subdomains));
    TableStore::filterRecords(tables::kVirtual, filter);
    TableStore::filterRecords(tables::kVirtualMailbox, filter);
}

namespace {

// The alias's records over the domain's addresses (failed lookups leave
// them without names or aliases). One postmap run for the whole alias: the
// role addresses first, so a mail name of the same local part still wins,
// as it did when they were written separately before the map.
void writeDomainAlias(TableWriter& writer, const std::string& domain, const std::string& alias,
                      const DomainManager::Addresses& addresses) {
    Records records;
    for (const char* local : DomainManager::stdAddresses)
        records.emplace_back(std::string(local) + "@" + alias, std::string(local) + "@" + kLocalDomain);
    records.emplace_back(alias, "1");
    for (const auto& [local, mailname] : addresses) records.emplace_back(local + "@" + alias, mailname + "@" + domain);
    writer.addChanges(tables::kVirtual, records.begin(), records.end());
}

}  // namespace

void DomainManager::createDomainAlias(const std::string& domain, const std::string& alias,
                                      const Addresses& addresses) {
    TableWriter writer;
    writeDomainAlias(writer, domain, alias, addresses);
}

void DomainManager::removeDomainAlias(const std::string& alias) {
    TableStore::filterRecords(tables::kVirtual, table_filters::ElementsFilter<table_filters::NotInDomainFilter>(
                                                        table_filters::NotInDomainFilter(alias, false)));
}

void DomainManager::renameDomainAlias(const std::string& oldAlias, const std::string& newAlias) {
    // The new alias is checked by checkedElement when the filter is built, so a name that cannot
    // be a table key throws std::invalid_argument before any table is read.
    TableStore::filterRecords(tables::kVirtual, table_filters::ElementsFilter<table_filters::ReplaceDomainPart>(
                                                        table_filters::ReplaceDomainPart(oldAlias, newAlias, false)));
}

void DomainManager::createCatchallFor(TableWriter& writer, const std::list<std::string>& domains,
                                      const std::string& target) {
    Records records;
    // The key "@example.com" catches every address of that domain that has no record of its own.
    for (const std::string& name : domains) records.emplace_back("@" + name, target);
    writer.addChanges(tables::kVirtual, records.begin(), records.end());
}

void DomainManager::removeCatchallFor(TableWriter& writer, const std::list<std::string>& domains) {
    std::list<std::string> keys;
    for (const std::string& name : domains) keys.push_back("@" + name);
    writer.removeChanges(tables::kVirtual, keys.begin(), keys.end());
}

void DomainManager::setBounceFor(TableWriter& writer, const std::list<std::string>& domains,
                                 const std::string& message) {
    std::string command = std::string("\"|") + kBounceProgram;
    // With an empty message the value is just the quoted pipe to the program, without arguments.
    if (!message.empty()) {
        std::string oneLine = message;
        // A newline would end the table line, so each one becomes a space.
        for (char& c : oneLine)
            if (c == '\n') c = ' ';
        // Quoted once for the shell that runs the program, and once more for
        // the aliases value the local delivery agent unquotes.
        command += " " + sh_quote(sh_quote(oneLine));
    }
    command += "\"";
    Records records;
    for (const std::string& name : domains) {
        writer.addChange(tables::kAliases, kBouncePrefix + name, command);
        records.emplace_back("@" + name, kBouncePrefix + name + "@" + kLocalDomain);
    }
    writer.addChanges(tables::kVirtual, records.begin(), records.end());
}

}  // namespace tavro::mail::postfix
