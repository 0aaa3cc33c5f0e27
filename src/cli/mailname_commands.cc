#include "cli/mailname_commands.h"

#include <cstdint>
#include <iostream>
#include <string>

#include "cli/common_options.h"
#include "cli/env_password.h"
#include "cli/mail_account.h"
#include "cli/options.h"
#include "db/mail_auth.h"
#include "db/panel_db.h"
#include "handlers/handler_store.h"
#include "postfix/mailname_manager.h"
#include "postfix/validators.h"
#include "storage/maildirpp.h"
#include "util/strings.h"
#include "util/uerr.h"

namespace tavro::mail::postfix::boxwarden_commands {

namespace {

using mailname_validators::asciiDomainName;
using mailname_validators::checkMailName;

// Options of this family only.
constexpr OptionDecl<std::string> oldMailnameOption{"old-mailname", "old mailname"};
constexpr OptionDecl<std::string> newMailnameOption{"new-mailname", "new mailname"};
constexpr SwitchDecl inBlocksOption{"in-blocks", "count result in blocks rather than bytes"};

const char kPasswordLines[] =
    "\n        The noncrypted password is transferred in the environment variable KVO_PASSWORD,"
    "\n        or crypted password is transferred in the environment variable KVO_CRYPTED_PASSWORD";

// The password from the environment (removed from it) and its flag bits.
struct Password {
    const char* text = nullptr;  // null when neither variable is set
    unsigned char flags = 0;
};

Password takePassword() {
    Password p;
    int crypted = 0;
    if (get_env_password(&p.text, &crypted) == 0 && crypted) p.flags |= MAIL_AUTH_ENCRYPTED;
    return p;
}

void addDomainDisabledFlag(const ProgramOptionsHelper& helper, Password& password) {
    if (helper.vm.count("mail-domain-disabled")) password.flags |= MAIL_AUTH_DOMAIN_DISABLED;
}

// Runs a panel lookup into an owned array; false when the lookup failed.
template <class Lookup>
bool panelLookup(StringArray& out, Lookup lookup) {
    char** raw = nullptr;
    const int rc = lookup(&raw);
    out.reset(raw);
    return rc >= 0;
}

}  // namespace

void getMailboxSizeOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(options::domainName, Mandatory::Yes)(options::mailname, Mandatory::Yes)(inBlocksOption);
}

void mailboxPasswordOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(options::domainName, Mandatory::Yes)(options::mailname, Mandatory::Yes)(
        options::mailDomainDisabled);
}

void addMailnameOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(options::domainName, Mandatory::Yes)(options::mailname, Mandatory::Yes)(options::diskQuota);
}

void renameMailnameOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(options::domainName, Mandatory::Yes)(oldMailnameOption, Mandatory::Yes)(
        newMailnameOption, Mandatory::Yes)(options::mailDomainDisabled);
}

void setMailboxDiskQuotaOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(options::domainName, Mandatory::Yes)(options::mailname, Mandatory::Yes)(
        options::diskQuota, Mandatory::Yes);
}

int getMailboxSize(int argc, char** argv) {
    ProgramOptionsHelper helper(
        "get mailbox size",
        "--get-mailbox-size [--in-blocks] --domain-name=<domain_name> --mailname=<mail_name>");
    getMailboxSizeOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const MailAccount a = mailAccount(helper);

    const long long size = get_mbox_size(a.mailname.c_str(), a.domain.c_str(), helper.vm.count("in-blocks") ? 1 : 0);
    if (size < 0) return 1;
    std::cout << size << std::flush;
    return 0;
}

int removeMailbox(int argc, char** argv) {
    ProgramOptionsHelper helper("remove mailname's mailbox",
                                "--remove-mailbox --domain-name=<domain_name> --mailname=<mail_name>");
    mailAccountOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const MailAccount a = mailAccount(helper);
    const auto domainLock = DomainManager::lockDomain(a.domain);

    MailnameManager::disableDelivery(a.domain, a.mailname);
    return rm_mails_from_domains(a.mailname.c_str(), a.domain.c_str()) < 0 ? 1 : 0;
}

int addMailbox(int argc, char** argv) {
    ProgramOptionsHelper helper("add mailname's mailbox",
                                std::string("--add-mailbox --domain-name=<domain_name> --mailname=<mail_name> "
                                            "[--mail-domain-disabled|-D]") +
                                    kPasswordLines);
    mailboxPasswordOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const MailAccount a = mailAccount(helper);
    const auto domainLock = DomainManager::lockDomain(a.domain);

    MailnameManager::enableDelivery(a.domain, a.mailname);
    Password password = takePassword();
    addDomainDisabledFlag(helper, password);
    // Without a password the credentials are removed instead.
    return set_passwd_for_domains(a.mailname.c_str(), a.domain.c_str(), password.text, password.flags) < 0 ? 1 : 0;
}

int removeMailname(int argc, char** argv) {
    ProgramOptionsHelper helper("remove a mailname",
                                "--remove-mailname --domain-name=<domain_name> --mailname=<mail_name>");
    mailAccountOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const MailAccount a = mailAccount(helper);
    const auto domainLock = DomainManager::lockDomain(a.domain);
    const std::string& domain = a.domain;

    if (rm_mails_from_domains(a.mailname.c_str(), domain.c_str()) < 0) return 1;
    MailnameManager::removeMailname(domain, a.mailname, Remove);
    if (mass_control_handler_by_mailname(a.address().c_str(), nullptr, HANDLER_ACTION_REMOVE) != 0)
        uerr << "WARNING: unable to remove some of mail handlers for " << a.address() << std::endl;

    StringArray domainAliases;
    if (!panelLookup(domainAliases,
                     [&](char*** out) { return get_domaliases_by_domain(nullptr, out, domain.c_str()); })) {
        uerr << "ERROR: unable get domain aliases for domain " << domain << std::endl;
        return 1;
    }
    StringArray mailAliases;
    if (!panelLookup(mailAliases, [&](char*** out) {
            return get_aliases_by_mailname(nullptr, out, a.mailname.c_str(), domain.c_str());
        })) {
        uerr << "ERROR: unable get mail aliases for mailname " << a.address() << std::endl;
        return 1;
    }
    const auto removeHandlers = [](const std::string& address) {
        if (mass_control_handler_by_mailname(address.c_str(), nullptr, HANDLER_ACTION_REMOVE) != 0)
            uerr << "ERROR: unable to remove mail handler for " << address << std::endl;
    };
    for (char** alias = domainAliases.get(); alias && *alias; ++alias) removeHandlers(a.mailname + "@" + *alias);
    for (char** local = mailAliases.get(); local && *local; ++local) removeHandlers(*local + ("@" + domain));
    for (char** local = mailAliases.get(); local && *local; ++local)
        for (char** alias = domainAliases.get(); alias && *alias; ++alias)
            removeHandlers(std::string(*local) + "@" + *alias);
    return 0;
}

int addMailname(int argc, char** argv) {
    ProgramOptionsHelper helper(
        "add a mailname",
        "--add-mailname --domain-name=<domain_name> --mailname=<mail_name> [--disk-quota=<quota>]");
    addMailnameOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const MailAccount a = mailAccount(helper);
    const auto domainLock = DomainManager::lockDomain(a.domain);

    if (helper.vm.count("disk-quota"))
        MailnameManager::createMailname(a.domain, a.mailname,
                                        static_cast<int64_t>(helper.vm["disk-quota"].as<long long>()));
    else
        MailnameManager::createMailname(a.domain, a.mailname);
    return 0;
}

int renameMailname(int argc, char** argv) {
    ProgramOptionsHelper helper("rename a mailname",
                                "--rename-mailname --domain-name=<domain_name> --old-mailname=<old_mail_name> "
                                "--new-mailname=<new_mail_name> [--mail-domain-disabled|-D]");
    renameMailnameOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const std::string domain = asciiDomainName(helper.vm["domain-name"].as<std::string>());
    const auto domainLock = DomainManager::lockDomain(domain);
    const std::string oldName = helper.vm["old-mailname"].as<std::string>();
    const std::string newName = helper.vm["new-mailname"].as<std::string>();
    checkMailName(oldName);
    checkMailName(newName);
    const std::string oldAddress = oldName + "@" + domain;
    const std::string newAddress = newName + "@" + domain;

    MailnameManager::renameMailname(domain, oldName, newName);
    // Only whether a password was handed over matters: the credentials move
    // with the name, or are dropped.
    const Password password = takePassword();
    StringArray aliases;
    auto readAliases = [&] {
        if (panelLookup(aliases, [&](char*** out) { return get_domaliases_by_domain(nullptr, out, domain.c_str()); }))
            return true;
        uerr << "ERROR: unable get domain aliases for domain " << domain << std::endl;
        return false;
    };
    if (!password.text) {
        // The addresses at the domain aliases follow the mailbox whether or
        // not its credentials do; left alone, the old name at an alias would
        // still deliver to the renamed mailbox and the new one be unknown.
        if (!readAliases()) return 1;
        for (char** alias = aliases.get(); alias && *alias; ++alias)
            MailnameManager::renameMailnameOnDomainAlias(*alias, oldName, newName);
        if (rm_mname_from_domains(oldName.c_str(), domain.c_str()) < 0) return 1;
    } else {
        const int atDomain = mailAuthRename(oldName.c_str(), newName.c_str(), domain.c_str());
        if (!readAliases()) return 1;
        for (char** alias = aliases.get(); alias && *alias; ++alias) {
            // An alias the panel has just added may have no credentials yet,
            // or may have copied them from the domain under a name the panel
            // had already changed: the name's credentials at the alias are
            // made those at the domain either way.
            const int known = mailAuthHasDomain(*alias);
            if (known < 0 || (known && mailAuthRename(oldName.c_str(), newName.c_str(), *alias) < 0)) return 1;
            if (atDomain == 0 && mailAuthClone(newName.c_str(), domain.c_str(), newName.c_str(), *alias) < 0)
                return 1;
            MailnameManager::renameMailnameOnDomainAlias(*alias, oldName, newName);
        }
        if (atDomain != 0) return atDomain;
    }
    if (mass_control_handler_by_mailname(oldAddress.c_str(), newAddress.c_str(), HANDLER_ACTION_MOVE) != 0)
        uerr << "WARNING: unable to re-assign some of mail handlers from " << oldAddress << " to " << newAddress
             << std::endl;
    // The handlers at the domain aliases follow the name as its records there do.
    for (char** alias = aliases.get(); alias && *alias; ++alias) {
        const std::string from = oldName + "@" + *alias, to = newName + "@" + *alias;
        if (mass_control_handler_by_mailname(from.c_str(), to.c_str(), HANDLER_ACTION_MOVE) != 0)
            uerr << "WARNING: unable to re-assign some of mail handlers from " << from << " to " << to << std::endl;
    }
    return 0;
}

int setMailboxDiskQuota(int argc, char** argv) {
    ProgramOptionsHelper helper(
        "set mailbox disk quota",
        "--set-mailbox-disk-quota --domain-name=<domain_name> --mailname=<mail_name> --disk-quota=<quota>");
    setMailboxDiskQuotaOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const MailAccount a = mailAccount(helper);

    MaildirPPManager::getInstance().setMailboxQuota(a.domain, a.mailname,
                                                    static_cast<int64_t>(helper.vm["disk-quota"].as<long long>()));
    return 0;
}

int setPassword(int argc, char** argv) {
    // Taken before the options are looked at, so it leaves the environment
    // even when they are wrong.
    Password password = takePassword();
    ProgramOptionsHelper helper("set mailname's password",
                                std::string("--set-password --domain-name=<domain_name> --mailname=<mail_name> "
                                            "[--mail-domain-disabled|-D]") +
                                    kPasswordLines);
    mailboxPasswordOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const MailAccount a = mailAccount(helper);
    const auto domainLock = DomainManager::lockDomain(a.domain);
    addDomainDisabledFlag(helper, password);

    return set_mass_postbox_passwd(a.mailname.c_str(), a.domain.c_str(), password.text, password.flags) < 0 ? 1 : 0;
}

}  // namespace tavro::mail::postfix::boxwarden_commands
