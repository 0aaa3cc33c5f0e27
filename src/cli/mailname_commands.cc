#include "cli/mailname_commands.h"

#include <cstdint>
#include <optional>
#include <string>

#include "cli/common_options.h"
#include "cli/env_password.h"
#include "cli/mail_account.h"
#include "cli/options.h"
#include "operations/mailname.h"
#include "postfix/validators.h"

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

// The password from the environment (removed from it).
operations::Credentials takePassword() {
    operations::Credentials c;
    int crypted = 0;
    if (get_env_password(&c.password, &crypted) == 0 && crypted) c.encrypted = true;
    return c;
}

bool domainDisabled(const ProgramOptionsHelper& helper) { return helper.vm.count("mail-domain-disabled") > 0; }

std::optional<int64_t> quotaOption(const ProgramOptionsHelper& helper) {
    if (!helper.vm.count("disk-quota")) return std::nullopt;
    return static_cast<int64_t>(helper.vm["disk-quota"].as<long long>());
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

    return operations::printMailboxSize(a.domain, a.mailname, helper.vm.count("in-blocks") > 0);
}

int removeMailbox(int argc, char** argv) {
    ProgramOptionsHelper helper("remove mailname's mailbox",
                                "--remove-mailbox --domain-name=<domain_name> --mailname=<mail_name>");
    mailAccountOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const MailAccount a = mailAccount(helper);

    return operations::removeMailbox(a.domain, a.mailname);
}

int addMailbox(int argc, char** argv) {
    ProgramOptionsHelper helper("add mailname's mailbox",
                                std::string("--add-mailbox --domain-name=<domain_name> --mailname=<mail_name> "
                                            "[--mail-domain-disabled|-D]") +
                                    kPasswordLines);
    mailboxPasswordOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const MailAccount a = mailAccount(helper);

    operations::Credentials credentials = takePassword();
    credentials.domainDisabled = domainDisabled(helper);
    return operations::addMailbox(a.domain, a.mailname, credentials);
}

int removeMailname(int argc, char** argv) {
    ProgramOptionsHelper helper("remove a mailname",
                                "--remove-mailname --domain-name=<domain_name> --mailname=<mail_name>");
    mailAccountOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const MailAccount a = mailAccount(helper);

    return operations::removeMailname(a.domain, a.mailname);
}

int addMailname(int argc, char** argv) {
    ProgramOptionsHelper helper(
        "add a mailname",
        "--add-mailname --domain-name=<domain_name> --mailname=<mail_name> [--disk-quota=<quota>]");
    addMailnameOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const MailAccount a = mailAccount(helper);

    return operations::addMailname(a.domain, a.mailname, quotaOption(helper));
}

int renameMailname(int argc, char** argv) {
    ProgramOptionsHelper helper("rename a mailname",
                                "--rename-mailname --domain-name=<domain_name> --old-mailname=<old_mail_name> "
                                "--new-mailname=<new_mail_name> [--mail-domain-disabled|-D]");
    renameMailnameOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const std::string domain = asciiDomainName(helper.vm["domain-name"].as<std::string>());
    const std::string oldName = helper.vm["old-mailname"].as<std::string>();
    const std::string newName = helper.vm["new-mailname"].as<std::string>();
    checkMailName(oldName);
    checkMailName(newName);
    // Only whether a password was handed over matters.
    return operations::renameMailname(domain, oldName, newName, takePassword());
}

int setMailboxDiskQuota(int argc, char** argv) {
    ProgramOptionsHelper helper(
        "set mailbox disk quota",
        "--set-mailbox-disk-quota --domain-name=<domain_name> --mailname=<mail_name> --disk-quota=<quota>");
    setMailboxDiskQuotaOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const MailAccount a = mailAccount(helper);

    return operations::setMailboxQuota(a.domain, a.mailname,
                                       static_cast<int64_t>(helper.vm["disk-quota"].as<long long>()));
}

int setPassword(int argc, char** argv) {
    // Taken before the options are looked at, so it leaves the environment
    // even when they are wrong.
    operations::Credentials password = takePassword();
    ProgramOptionsHelper helper("set mailname's password",
                                std::string("--set-password --domain-name=<domain_name> --mailname=<mail_name> "
                                            "[--mail-domain-disabled|-D]") +
                                    kPasswordLines);
    mailboxPasswordOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const MailAccount a = mailAccount(helper);
    password.domainDisabled = domainDisabled(helper);
    return operations::setPassword(a.domain, a.mailname, password);
}

}  // namespace tavro::mail::postfix::boxwarden_commands
