/*
 * Each alias operation opens a panel session, takes the domain's lock, then writes the lookup
 * tables through MailnameManager, then the handler store, then the credentials, in that order.
 * Handler failures are only warnings and the run goes on; credential failures end it with 1. The
 * redirect operations only take the lock and edit the mail name's .qmail file. Autoresponder
 * changes check every name of both lists first, then form each name@domain address and add or
 * remove its single handler.
 */
#include "operations/forwarding.h"

#include <ostream>

#include "db/credentials_fanout.h"
#include "db/mail_auth.h"
#include "db/panel_db.h"
#include "handlers/handler_store.h"
#include "operations/domain_scope.h"
#include "operations/mail_home.h"
#include "postfix/mailname_manager.h"
#include "postfix/validators.h"
#include "util/idn.h"
#include "util/log.h"
#include "util/raii.h"
#include "util/strings.h"
#include "util/uerr.h"

namespace tavro::mail::operations {

using postfix::MailnameManager;

namespace {

// The autoresponder is one handler per address, run before local delivery.
constexpr const char* kAutoresponderTemplate = "autoresponder";
constexpr const char* kAutoresponderType = "recipient";
constexpr const char* kAutoresponderHook = "before-local";
constexpr const char* kAutoresponderExecutable = "/opt/kvo/handlers/hooks/autoresponder";
constexpr const char* kAutoresponderContext = "responder";
constexpr const char* kAutoresponderPriority = "90";
// Addresses are formed in a buffer of this size, as the handler runner reads them.
constexpr std::string::size_type kAddressBuffer = 255;
constexpr const char* kListSeparators = ", ";

using CString = tavro::FreeOwner<>;

// The autoresponder of one address set to state; 0, 1 when the store
// failed, -1 after logging when the address cannot be formed.
int setAutoresponder(const std::string& name, const std::string& domain, Autoresponder state) {
    // idn_toascii returns a heap string that the FreeOwner releases; a null result means the
    // domain could not be converted, and nothing is changed.
    CString ascii(idn_toascii(domain.c_str()));
    if (!ascii) {
        tavro_log(TAVRO_LOG_ERR, "idn_toascii() failed: %s", idn_strerror(idn_errno));
        return -1;
    }
    const std::string address = name + "@" + ascii.get();
    // The buffer also holds the terminating null, so at most 254 characters fit: a 9-character
    // name, the '@' and a 245-character domain make 255 and are refused.
    if (address.size() >= kAddressBuffer) {
        tavro_log(TAVRO_LOG_ERR, "domain name too long\n");
        return -1;
    }
    // Looked up for both states: whether it exists decides if there is anything to do, so
    // repeating a command changes nothing and returns 0.
    CString existing(get_handler_name(kAutoresponderTemplate, kAutoresponderType, address.c_str(), kAutoresponderHook));
    if (state == Autoresponder::On && !existing)
        return mail_handler_add(kAutoresponderTemplate, kAutoresponderType, address.c_str(), kAutoresponderExecutable,
                                kAutoresponderContext, kAutoresponderHook, kAutoresponderPriority,
                                HANDLER_ACTION_ENABLE) != 0;  // new handlers start enabled
    if (state == Autoresponder::Off && existing) return mail_handler_remove(existing.get()) != 0;
    return 0;
}

// The non-empty items of a list split at commas and blanks; false when the
// split itself failed.
bool splitNameList(const char* text, std::vector<std::string>& items_r) {
    // string_split yields a null-terminated array that StringArray frees; empty items in it are
    // skipped.
    StringArray parts(string_split(text, kListSeparators));
    if (!parts) return false;
    for (char** p = parts.get(); *p; ++p)
        if (**p) items_r.emplace_back(*p);
    return true;
}

// Refuses (throws) the first name of either list that breaks the name rules.
void checkLists(const std::string& mailnames, const std::string& domains) {
    std::vector<std::string> items;
    // A list that fails to split is not checked here; setAutoresponders reports that failure right
    // after.
    if (splitNameList(mailnames.c_str(), items))
        for (const std::string& name : items) postfix::mailname_validators::checkMailName(name);
    items.clear();
    if (splitNameList(domains.c_str(), items))
        for (const std::string& name : items) postfix::mailname_validators::asciiDomainName(name);
}

}  // namespace

int addMailAlias(const std::string& domain, const std::string& mailname, const std::string& alias) {
    const PanelSession panelSession;  // one panel connection for the whole operation
    const auto domainLock = lockDomain(domain);
    const std::string address = mailname + "@" + domain;
    const std::string aliasAddress = alias + "@" + domain;

    // A failed lookup in domainAliasesOf counts as no aliases, so the records can be written
    // without them; only the second read below stops the run on failure.
    MailnameManager::createMailAlias(domain, mailname, alias, domainAliasesOf(domain));
    if (mass_control_handler_by_mailname(address.c_str(), aliasAddress.c_str(), HANDLER_ACTION_COPY) != 0)
        uerr << "WARNING: unable to set all mail handlers for " << aliasAddress << std::endl;

    std::vector<std::string> domainAliases;
    if (get_domaliases_by_domain(nullptr, domainAliases, domain) < 0) return 1;
    if (mailAuthClone(mailname.c_str(), domain.c_str(), alias.c_str(), domain.c_str()) < 0) return 1;
    for (const std::string& domainAlias : domainAliases)
        if (mailAuthClone(alias.c_str(), domain.c_str(), alias.c_str(), domainAlias.c_str()) < 0) return 1;
    return 0;
}

int removeMailAlias(const std::string& domain, const std::string& mailname, const std::string& alias) {
    const PanelSession panelSession;  // one panel connection for the whole operation
    const auto domainLock = lockDomain(domain);
    const std::string aliasAddress = alias + "@" + domain;

    // A handler failure is only a warning, so the credentials are still removed afterwards.
    MailnameManager::removeMailAlias(domain, alias, domainAliasesOf(domain));
    if (mass_control_handler_by_mailname(aliasAddress.c_str(), nullptr, HANDLER_ACTION_REMOVE) != 0)
        uerr << "WARNING: unable to properly remove all mail handlers for " << aliasAddress << std::endl;
    return remove_credentials_at_domains(alias.c_str(), domain.c_str()) < 0 ? 1 : 0;
}

int addRedirect(const std::string& domain, const std::string& mailname, const std::string& target) {
    const auto domainLock = lockDomain(domain);
    dotQmail(domain, mailname).addRedirect(target);
    return 0;
}

int removeRedirect(const std::string& domain, const std::string& mailname, const std::string& target) {
    const auto domainLock = lockDomain(domain);
    dotQmail(domain, mailname).removeRedirect(target);
    return 0;
}

int setAutoresponders(const std::string& mailnames, const std::string& domains, Autoresponder state) {
    const PanelSession panelSession;  // one panel connection for the whole operation
    checkLists(mailnames, domains);
    std::vector<std::string> names;
    std::vector<std::string> domainList;
    if (!splitNameList(mailnames.c_str(), names)) {
        tavro_log(TAVRO_LOG_ERR, "Unable to split mailnames list");
        return -1;
    }
    if (!splitNameList(domains.c_str(), domainList)) {
        tavro_log(TAVRO_LOG_ERR, "Unable to split domains list");
        return -1;
    }
    bool failed = false;
    for (const std::string& name : names) {
        for (const std::string& domain : domainList) {
            const int result = setAutoresponder(name, domain, state);
            if (result < 0) return -1;
            failed |= result != 0;
        }
    }
    if (failed) {
        tavro_log(TAVRO_LOG_ERR, "Unable to make action for some autoresponder handlers");
        return -1;
    }
    return 0;
}

}  // namespace tavro::mail::operations
