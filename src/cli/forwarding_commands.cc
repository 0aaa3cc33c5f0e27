#include "cli/forwarding_commands.h"

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/common_options.h"
#include "cli/mail_account.h"
#include "cli/options.h"
#include "db/mail_auth.h"
#include "db/panel_db.h"
#include "handlers/handler_store.h"
#include "postfix/mailname_manager.h"
#include "postfix/validators.h"
#include "util/idn.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/uerr.h"

namespace tavro::mail::postfix::boxwarden_commands {

namespace {

using mailname_validators::asciiAddress;
using mailname_validators::asciiDomainName;
using mailname_validators::checkMailName;

// Options of this family only.
constexpr OptionDecl<std::string> aliasOption{"alias", "alias email"};
constexpr OptionDecl<std::string> redirectEmailOption{"redirect-email", "redirect email"};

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

// The non-empty items of a list split at commas and blanks; false when the
// split itself failed.
bool splitList(const char* text, std::vector<std::string>& items) {
    StringArray parts(string_split(text, kListSeparators));
    if (!parts) return false;
    for (char** p = parts.get(); *p; ++p)
        if (**p) items.emplace_back(*p);
    return true;
}

int autoresponderCommand(int argc, char** argv, const char* description, const char* usage, int action) {
    ProgramOptionsHelper helper(description, usage);
    mailAccountOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const std::string mailnames = helper.vm["mailname"].as<std::string>();
    const std::string domains = helper.vm["domain-name"].as<std::string>();
    // Every name of both lists is checked before the first handler changes.
    std::vector<std::string> items;
    if (splitList(mailnames.c_str(), items))
        for (const std::string& name : items) checkMailName(name);
    items.clear();
    if (splitList(domains.c_str(), items))
        for (const std::string& name : items) asciiDomainName(name);
    return autoresponder_action(mailnames.c_str(), domains.c_str(), action);
}

}  // namespace

int autoresponder_action(const char* mailnames, const char* domains, int action) {
    std::vector<std::string> names;
    std::vector<std::string> domainList;
    if (!splitList(mailnames, names)) {
        tavro_log(TAVRO_LOG_ERR, "Unable to split mailnames list");
        return -1;
    }
    if (!splitList(domains, domainList)) {
        tavro_log(TAVRO_LOG_ERR, "Unable to split domains list");
        return -1;
    }
    if (names.empty()) return 0;

    bool failed = false;
    for (const std::string& name : names) {
        for (const std::string& domain : domainList) {
            std::unique_ptr<char, decltype(&std::free)> ascii(idn_toascii(domain.c_str()), &std::free);
            if (!ascii) {
                tavro_log(TAVRO_LOG_ERR, "idn_toascii() failed: %s", idn_strerror(idn_errno));
                return -1;
            }
            const std::string address = name + "@" + ascii.get();
            if (address.size() >= kAddressBuffer) {
                tavro_log(TAVRO_LOG_ERR, "domain name too long\n");
                return -1;
            }
            std::unique_ptr<char, decltype(&std::free)> existing(
                get_handler_name(kAutoresponderTemplate, kAutoresponderType, address.c_str(), kAutoresponderHook),
                &std::free);
            if (action == AUTORESPONDER_ADD && !existing) {
                failed |= mail_handler_add(kAutoresponderTemplate, kAutoresponderType, address.c_str(),
                                           kAutoresponderExecutable, kAutoresponderContext, kAutoresponderHook,
                                           kAutoresponderPriority, HANDLER_ACTION_ENABLE) != 0;  // new handlers start enabled
            } else if (action == AUTORESPONDER_REMOVE && existing) {
                failed |= mail_handler_remove(existing.get()) != 0;
            }
        }
    }
    if (failed) {
        tavro_log(TAVRO_LOG_ERR, "Unable to make action for some autoresponder handlers");
        return -1;
    }
    return 0;
}

void aliasOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(options::domainName, Mandatory::Yes)(options::mailname, Mandatory::Yes)(aliasOption,
                                                                                                  Mandatory::Yes);
}

void redirectOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(options::domainName, Mandatory::Yes)(options::mailname, Mandatory::Yes)(
        redirectEmailOption, Mandatory::Yes);
}

int addAlias(int argc, char** argv) {
    ProgramOptionsHelper helper(
        "add alias for a given mailname",
        "--add-alias --domain-name=<domain_name> --mailname=<mail_name> --alias=<email_alias>");
    aliasOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const MailAccount a = mailAccount(helper);
    const auto domainLock = DomainManager::lockDomain(a.domain);
    const std::string alias = helper.vm["alias"].as<std::string>();
    checkMailName(alias, "alias");
    const std::string aliasAddress = alias + "@" + a.domain;

    MailnameManager::createMailAlias(a.domain, a.mailname, alias);
    if (mass_control_handler_by_mailname(a.address().c_str(), aliasAddress.c_str(), HANDLER_ACTION_COPY) != 0)
        uerr << "WARNING: unable to set all mail handlers for " << aliasAddress << std::endl;

    char** raw = nullptr;
    if (get_domaliases_by_domain(nullptr, &raw, a.domain.c_str()) < 0) return 1;
    StringArray domainAliases(raw);
    if (mailAuthClone(a.mailname.c_str(), a.domain.c_str(), alias.c_str(), a.domain.c_str()) < 0) return 1;
    for (char** domainAlias = domainAliases.get(); domainAlias && *domainAlias; ++domainAlias)
        if (mailAuthClone(alias.c_str(), a.domain.c_str(), alias.c_str(), *domainAlias) < 0) return 1;
    return 0;
}

int removeAlias(int argc, char** argv) {
    ProgramOptionsHelper helper(
        "remove alias for a given mailname",
        "--remove-alias --domain-name=<domain_name> --mailname=<mail_name> --alias=<email_alias>");
    aliasOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const MailAccount a = mailAccount(helper);
    const auto domainLock = DomainManager::lockDomain(a.domain);
    const std::string alias = helper.vm["alias"].as<std::string>();
    checkMailName(alias, "alias");
    const std::string aliasAddress = alias + "@" + a.domain;

    MailnameManager::removeMailAlias(a.domain, a.mailname, alias);
    if (mass_control_handler_by_mailname(aliasAddress.c_str(), nullptr, HANDLER_ACTION_REMOVE) != 0)
        uerr << "WARNING: unable to properly remove all mail handlers for " << aliasAddress << std::endl;
    return rm_mname_from_domains(alias.c_str(), a.domain.c_str()) < 0 ? 1 : 0;
}

int addRedirect(int argc, char** argv) {
    ProgramOptionsHelper helper(
        "add a redirect",
        "--add-redirect --domain-name=<domain_name> --mailname=<mail_name> --redirect-email=<email>");
    redirectOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const MailAccount a = mailAccount(helper);
    const std::string target = asciiAddress(helper.vm["redirect-email"].as<std::string>());

    MailnameManager::addForward(a.domain, a.mailname, target);
    return 0;
}

int removeRedirect(int argc, char** argv) {
    ProgramOptionsHelper helper(
        "remove a given redirect",
        "--remove-redirect --domain-name=<domain_name> --mailname=<mail_name> --redirect-email=<email>");
    redirectOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const MailAccount a = mailAccount(helper);
    const std::string target = asciiAddress(helper.vm["redirect-email"].as<std::string>());

    MailnameManager::removeForward(a.domain, a.mailname, target);
    return 0;
}

int addAutoresponder(int argc, char** argv) {
    return autoresponderCommand(argc, argv, "add autoresponder for a given mailname",
                                "--set-autoresponder --domain-name=<domain_name> --mailname=<mail_name>",
                                AUTORESPONDER_ADD);
}

int removeAutoresponder(int argc, char** argv) {
    return autoresponderCommand(argc, argv, "remove autoresponder for a given mailname",
                                "--reset-autoresponder --domain-name=<domain_name> --mailname=<mail_name>",
                                AUTORESPONDER_REMOVE);
}

}  // namespace tavro::mail::postfix::boxwarden_commands
