#include "operations/domain_scope.h"

#include <utility>

#include "db/panel_db.h"

namespace tavro::mail::operations {

tavro::MKLock lockDomain(const std::string& domain) {
    // A name of its own: the lock files of the tables and mail homes are
    // taken inside it.
    return tavro::MKLock("mail domain " + domain);
}

std::vector<std::string> domainAliasesOf(const std::string& domain) {
    std::vector<std::string> aliases;
    if (get_domaliases_by_domain(nullptr, aliases, domain) < 0) aliases.clear();
    return aliases;
}

std::list<std::string> domainAndAliases(const std::string& domain) {
    std::list<std::string> names{domain};
    for (std::string& alias : domainAliasesOf(domain)) names.push_back(std::move(alias));
    return names;
}

}  // namespace tavro::mail::operations
