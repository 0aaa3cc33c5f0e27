#include "db/credentials_fanout.h"

#include <functional>
#include <string>
#include <vector>

#include "db/mail_auth.h"
#include "db/panel_db.h"
#include "util/log.h"

namespace {

const char kDomainAliasesFailed[] = "Unable to get domain aliases for domain %s";

// The fan-out convention of credentials_fanout.h over a fetched list: 0
// without a name, -1 at the first name `each` fails for (the rest are left
// alone), 1 when every name was done.
template <class Each>
int fanOut(const std::vector<std::string>& names, Each each) {
    if (names.empty()) return 0;
    for (const std::string& name : names)
        if (each(name.c_str()) < 0) return -1;
    return 1;
}

// The shape of every per-domain fan-out: act on the domain itself, fetch
// its aliases (reporting aliasesFailed, a format taking the domain, when
// that fails), then act on each alias until one fails. act logs its own
// failures; its second argument tells an alias from the domain.
int actOnDomainAndAliases(const char* domain, const char* aliasesFailed,
                          const std::function<int(const char*, bool)>& act) {
    if (act(domain, false) < 0) return -1;
    std::vector<std::string> aliases;
    if (get_domaliases_by_domain(nullptr, aliases, domain) < 0) {
        tavro_log(TAVRO_LOG_ERR, aliasesFailed, domain);
        return -1;
    }
    return fanOut(aliases, [&](const char* alias) { return act(alias, true); });
}

}  // namespace

int domain_auth_action(const char* domain, DomainAuthAction action, const char* description) {
    return actOnDomainAndAliases(domain, "Unable to get aliases for domain %s", [&](const char* name, bool alias) {
        if (action(name) < 0) {
            tavro_log(TAVRO_LOG_ERR, alias ? "Unable to %s for domain alias %s" : "Unable to %s for domain %s",
                      description, name);
            return -1;
        }
        return 0;
    });
}

int set_passwd_for_domains(const char* mailname, const char* domain, const char* password, unsigned char flags) {
    return actOnDomainAndAliases(domain, kDomainAliasesFailed, [&](const char* name, bool alias) {
        if (set_postbox_passwd(mailname, name, password, flags) < 0) {
            // A failure at an alias is reported by the database layer only.
            if (!alias) tavro_log(TAVRO_LOG_ERR, "Unable to set password for mailname %s@%s", mailname, name);
            return -1;
        }
        return 0;
    });
}

int set_mass_postbox_passwd(const char* mailname, const char* domain, const char* password, unsigned char flags) {
    if (set_passwd_for_domains(mailname, domain, password, flags) < 0) return -1;
    std::vector<std::string> mailAliases;
    if (get_aliases_by_mailname(nullptr, mailAliases, mailname, domain) < 0) return -1;
    return fanOut(mailAliases,
                  [&](const char* alias) { return set_passwd_for_domains(alias, domain, password, flags); });
}

int remove_credentials_at_domains(const char* mailname, const char* domain) {
    return actOnDomainAndAliases(domain, kDomainAliasesFailed, [&](const char* name, bool) {
        if (mailAuthRemove(mailname, name) < 0) {
            tavro_log(TAVRO_LOG_ERR, "Unable to remove mailname %s@%s", mailname, name);
            return -1;
        }
        return 0;
    });
}

int remove_credentials_with_mail_aliases(const char* mailname, const char* domain) {
    if (mailAuthRemove(mailname, domain) < 0) {
        tavro_log(TAVRO_LOG_ERR, "Unable to remove mailname %s@%s", mailname, domain);
        return -1;
    }
    if (remove_credentials_at_domains(mailname, domain) < 0) {
        tavro_log(TAVRO_LOG_ERR, "Unable to remove mailname from domain aliases");
        return -1;
    }
    std::vector<std::string> mailAliases;
    if (get_aliases_by_mailname(nullptr, mailAliases, mailname, domain) < 0) {
        tavro_log(TAVRO_LOG_ERR, "Unable to get mail aliases for mailname %s%s", mailname, domain);
        return -1;
    }
    return fanOut(mailAliases, [&](const char* alias) {
        if (remove_credentials_at_domains(alias, domain) < 0) {
            tavro_log(TAVRO_LOG_ERR, "Unable to remove mailname from domain aliases");
            return -1;
        }
        return 0;
    });
}

namespace {

// One change of the credentials for every address of domain, stored in one
// transaction. read is what get_domain_addresses returned; aliasesFailed (a
// format taking the first mail name and the domain) reports a failure to
// read the mail aliases, committed a failed commit. change logs its own
// failure and returns false. -1 on failure, 0 when the domain has no mail
// names, 1 when done.
template <class Change>
int changeEveryAddress(const char* domain, const DomainAddresses& addresses, int read, const char* aliasesFailed,
                       Change change, const char* commitFailed, const char* alias) {
    if (read == -1) {
        tavro_log(TAVRO_LOG_ERR, "Unable to get mailnames from domain %s", domain);
        return -1;
    }
    if (addresses.mailnames.empty()) return 0;
    if (read == -2) {
        // Where asking per mail name would have stopped: at the first.
        tavro_log(TAVRO_LOG_ERR, aliasesFailed, addresses.mailnames.front().c_str(), domain);
        return -1;
    }
    MailAuthBatch batch;
    const bool changed = addresses.forEachAddress(
        [&](const std::string& local, const std::string&, bool isAlias) { return change(batch, local, isAlias); });
    if (!changed) return -1;
    if (batch.commit() < 0) {
        tavro_log(TAVRO_LOG_ERR, commitFailed, alias);
        return -1;
    }
    return 1;
}

}  // namespace

int add_domain_auth_alias(const char* domain, const char* alias) {
    // Two queries on one connection for the whole domain, then every clone
    // in one credentials transaction: per mail name a query, an open of the
    // credentials file and a commit made a large domain take minutes.
    DomainAddresses addresses;
    const int read = get_domain_addresses(nullptr, addresses, domain);
    return add_domain_auth_alias(domain, alias, addresses, read);
}

int add_domain_auth_alias(const char* domain, const char* alias, const DomainAddresses& addresses, int read) {
    auto clone = [&](MailAuthBatch& batch, const std::string& local, bool) {
        if (batch.clone(local.c_str(), domain, local.c_str(), alias) >= 0) return true;
        tavro_log(TAVRO_LOG_ERR, "Unable to clone auth record for %s@%s", local.c_str(), alias);
        return false;
    };
    const int rc = changeEveryAddress(domain, addresses, read, "Unable to get mail aliases for %s@%s", clone,
                                      "Unable to clone auth records for domain alias %s", alias);
    return rc < 0 ? -1 : 1;
}

int rm_domain_auth_alias(const char* alias) {
    if (mailAuthRemoveDomain(alias) < 0) {
        tavro_log(TAVRO_LOG_ERR, "Unable to remove domain %s from auth database", alias);
        return -1;
    }
    // As in add_domain_auth_alias: one connection, one query for every mail
    // alias, one credentials transaction.
    MysqlHandle own;
    MYSQL* const connection = quietConnection(own);
    std::string domain;
    if (get_domain_by_domainalias(connection, &domain, alias) < 0) {
        tavro_log(TAVRO_LOG_ERR, "Unable to get domain by domain alias %s", alias);
        return -1;
    }
    if (domain.empty()) return 0;
    DomainAddresses addresses;
    const int read = get_domain_addresses(connection, addresses, domain);
    auto remove = [&](MailAuthBatch& batch, const std::string& local, bool isAlias) {
        if (!isAlias || batch.remove(local.c_str(), alias) >= 0) return true;
        tavro_log(TAVRO_LOG_ERR, "Unable to remove mail alias %s@%s", local.c_str(), alias);
        return false;
    };
    const int rc = changeEveryAddress(domain.c_str(), addresses, read, "Unable to get aliases for mailname %s@%s",
                                      remove, "Unable to remove mail aliases from domain alias %s", alias);
    return rc < 0 ? -1 : 0;
}
