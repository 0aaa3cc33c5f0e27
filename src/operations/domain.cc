#include "operations/domain.h"

#include <ostream>

#include "db/credentials_fanout.h"
#include "db/mail_auth.h"
#include "db/panel_db.h"
#include "handlers/handler_store.h"
#include "postfix/domain_manager.h"
#include "postfix/rewrite_service.h"
#include "storage/maildirpp.h"
#include "util/uerr.h"

namespace tavro::mail::operations {

using postfix::DomainManager;

namespace {

// Turning a domain on or off, in the order enableDomain states.
int switchDomain(const std::string& domain, DomainAuthAction authAction, const char* authDescription,
                 void (*tableAction)(const std::string&), int handlerAction) {
    const auto domainLock = DomainManager::lockDomain(domain);
    if (domain_auth_action(domain.c_str(), authAction, authDescription) < 0) return 1;
    tableAction(domain);
    mass_control_handler_by_mailname(domain.c_str(), nullptr, handlerAction);
    return 0;
}

}  // namespace

int addDomain(const std::string& domain, std::optional<int64_t> quota) {
    const PanelSession panelSession;  // one panel connection for the whole operation
    const auto domainLock = DomainManager::lockDomain(domain);
    if (quota)
        DomainManager::createDomain(domain, *quota, false);
    else
        DomainManager::createDomain(domain, false);
    postfix::reloadRewriteService();
    return 0;
}

int removeDomain(const std::string& domain) {
    const PanelSession panelSession;  // one panel connection for the whole operation
    const auto domainLock = DomainManager::lockDomain(domain);
    if (domain_auth_action(domain.c_str(), mailAuthRemoveDomain, "remove auth record") < 0) return 1;
    DomainManager::removeDomain(domain, postfix::Remove);
    if (mass_control_handler_by_mailname(domain.c_str(), nullptr, HANDLER_ACTION_REMOVE) != 0)
        uerr << "WARNING: unable to properly remove all mail handlers for " << domain << std::endl;
    return 0;
}

int enableDomain(const std::string& domain) {
    const PanelSession panelSession;  // one panel connection for the whole operation
    return switchDomain(domain, mailAuthEnableDomain, "enable auth records", DomainManager::enableDomain,
                        HANDLER_ACTION_ENABLE);
}

int disableDomain(const std::string& domain) {
    const PanelSession panelSession;  // one panel connection for the whole operation
    return switchDomain(domain, mailAuthDisableDomain, "disable auth records", DomainManager::disableDomain,
                        HANDLER_ACTION_DISABLE);
}

int setDomainQuota(const std::string& domain, long long quota) {
    const PanelSession panelSession;  // one panel connection for the whole operation
    MaildirPPManager::getInstance().setDomainQuota(domain, quota);
    return 0;
}

}  // namespace tavro::mail::operations
