#include "operations/domain_alias.h"

#include <unistd.h>

#include <list>
#include <ostream>

#include "companions/domainkeys.h"
#include "db/credentials_fanout.h"
#include "db/panel_db.h"
#include "handlers/handler_store.h"
#include "operations/domain_scope.h"
#include "postfix/domain_manager.h"
#include "postfix/table_writer.h"
#include "util/log.h"
#include "util/uerr.h"

namespace tavro::mail::operations {

using postfix::TableWriter;
using postfix::DomainManager;

namespace {

constexpr const char* kNoAction =
    "Action for notexisting mail names is not specified (--set-bounce/--set-catchall/--set-reject)";

// An alias command without an action changes nothing.
bool hasAction(const UnknownAddressAction& action) {
    if (action.kind != UnknownAddressAction::None) return true;
    tavro_log(TAVRO_LOG_ERR, "%s", kNoAction);
    return false;
}

// The action applied to the alias; the status of the command.
int applyAction(const UnknownAddressAction& action, const std::string& alias) {
    TableWriter writer(true, true);
    const std::list<std::string> names{alias};
    switch (action.kind) {
        case UnknownAddressAction::Bounce:
            DomainManager::setBounceFor(writer, names, action.value);
            return 0;
        case UnknownAddressAction::Catchall:
            DomainManager::createCatchallFor(writer, names, action.value);
            return 0;
        case UnknownAddressAction::Reject:
            // Neither a catch-all nor a bounce record: Postfix rejects.
            return 0;
        case UnknownAddressAction::None:
            break;
    }
    return 1;
}

// A change of what happens to unknown addresses of the domain and its
// aliases, made under the domain's lock, the aliases read inside it.
template <class Change>
int changeUnknownAddresses(const std::string& domain, const Change& change) {
    const PanelSession panelSession;  // one panel connection for the whole operation
    const auto domainLock = lockDomain(domain);
    TableWriter writer;
    change(writer);
    return 0;
}

}  // namespace

int addDomainAlias(const std::string& domain, const std::string& alias, const UnknownAddressAction& action) {
    const PanelSession panelSession;  // one panel connection for the whole operation
    const auto domainLock = lockDomain(domain);
    if (!hasAction(action)) return 1;

    // The domain's addresses are read once, for the records and the credentials.
    DomainAddresses addresses;
    const int read = get_domain_addresses(nullptr, addresses, domain);
    DomainManager::Addresses records;
    addresses.forEachAddress([&](const std::string& local, const std::string& mailname, bool) {
        records.emplace_back(local, mailname);
        return true;
    });
    DomainManager::createDomainAlias(domain, alias, records);
    if (mass_control_handler_by_mailname(domain.c_str(), alias.c_str(), HANDLER_ACTION_COPY) != 0)
        uerr << "WARNING: unable to clone all mail handlers for " << alias << std::endl;
    if (clone_domain_key(domain.c_str(), alias.c_str()) != 0)
        uerr << "WARNING: cannot clone domain key for " << alias << std::endl;
    if (add_domain_auth_alias(domain.c_str(), alias.c_str(), addresses, read) == -1) return 1;
    return applyAction(action, alias);
}

int removeDomainAlias(const std::string& domain, const std::string& alias) {
    const PanelSession panelSession;  // one panel connection for the whole operation
    const auto domainLock = lockDomain(domain);
    DomainManager::removeDomainAlias(alias);
    if (mass_control_handler_by_mailname(alias.c_str(), nullptr, HANDLER_ACTION_REMOVE) != 0)
        uerr << "WARNING: unable to properly remove mail handlers for " << alias << std::endl;
    remove_domain_key(alias.c_str());
    return rm_domain_auth_alias(alias.c_str()) == -1 ? 1 : 0;
}

int renameDomainAlias(const std::string& domain, const std::string& oldAlias, const std::string& newAlias,
                      const UnknownAddressAction& action) {
    const PanelSession panelSession;  // one panel connection for the whole operation
    const auto domainLock = lockDomain(domain);
    if (!hasAction(action)) return 1;

    DomainManager::renameDomainAlias(oldAlias, newAlias);
    if (mass_control_handler_by_mailname(oldAlias.c_str(), newAlias.c_str(), HANDLER_ACTION_MOVE) != 0)
        uerr << "WARNING: unable to properly re-assign mail handlers from " << oldAlias << " to " << newAlias
             << std::endl;
    if (clone_domain_key(oldAlias.c_str(), newAlias.c_str()) != 0)
        uerr << "WARNING: cannot create domainkey for " << newAlias << '\n';
    remove_domain_key(oldAlias.c_str());
    if (add_domain_auth_alias(domain.c_str(), newAlias.c_str()) == -1) return 1;
    if (rm_domain_auth_alias(oldAlias.c_str()) == -1) return 1;
    return applyAction(action, newAlias);
}

int setBounce(const std::string& domain, const std::string& message) {
    return changeUnknownAddresses(domain, [&](TableWriter& writer) {
        DomainManager::setBounceFor(writer, domainAndAliases(domain), message);
    });
}

int setCatchall(const std::string& domain, const std::string& target) {
    return changeUnknownAddresses(domain, [&](TableWriter& writer) {
        DomainManager::createCatchallFor(writer, domainAndAliases(domain), target);
    });
}

int removeCatchall(const std::string& domain) {
    return changeUnknownAddresses(domain, [&](TableWriter& writer) {
        // The aliases' entries, then the domain's.
        std::list<std::string> names;
        for (std::string& alias : domainAliasesOf(domain)) names.push_back(std::move(alias));
        names.push_back(domain);
        DomainManager::removeCatchallFor(writer, names);
    });
}

int setDomainKey(const std::string& domains, const std::string& keyFile) {
    const int result = set_domain_key(domains.c_str(), keyFile.c_str());
    if (result == -1) return 1;
    // The upload is spent only when the store took it.
    if (result == 0) ::unlink(keyFile.c_str());
    return 0;
}

int removeDomainKey(const std::string& domains) { return remove_domain_key(domains.c_str()) == -1 ? 1 : 0; }

}  // namespace tavro::mail::operations
