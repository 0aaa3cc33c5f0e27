/*
 * Each command builds CommandOptions from its argv, takes the domain and mail name from
 * helper.account() (or, for a rename, the domain and the two names checked here), then returns the
 * status of one call into operations/mailname.h. The commands that set credentials read the
 * password through takePassword, which removes it from the environment. The *Options functions
 * declare what each command accepts. The domain name and mail name options are mandatory in every
 * one of them, so the vm lookups below always find them.
 */
#include "cli/mailname_commands.h"

#include <cstdint>
#include <optional>
#include <string>

#include "cli/command_options.h"
#include "cli/common_options.h"
#include "cli/env_password.h"
#include "cli/mail_account.h"
#include "cli/options.h"
#include "operations/mailname.h"
#include "postfix/validators.h"

namespace tavro::mail::postfix::boxwarden_commands {

namespace {

using mailname_validators::checkMailName;

// Options of this family only.
constexpr OptionDecl<std::string> oldMailnameOption{"old-mailname", "old mailname"};
constexpr OptionDecl<std::string> newMailnameOption{"new-mailname", "new mailname"};
constexpr SwitchDecl inBlocksOption{"in-blocks", "count result in blocks rather than bytes"};

// The password from the environment (removed from it).
operations::Credentials takePassword() {
    // Credentials start from their defaults. The password and the encrypted flag are filled only
    // by a get_env_password call that returns 0, and encrypted is set only when that call also
    // reported a crypted value.
    operations::Credentials c;
    int crypted = 0;
    if (get_env_password(&c.password, &crypted) == 0 && crypted) c.encrypted = true;
    return c;
}

// Only the presence of the switch counts; it carries no value.
bool domainDisabled(const ProgramOptionsHelper& helper) { return helper.vm.count("mail-domain-disabled") > 0; }

// An absent quota is nullopt, so addMailname can tell "no quota given" apart from any number. A
// given quota is read as long long and cast to int64_t.
std::optional<int64_t> quotaOption(const ProgramOptionsHelper& helper) {
    if (!helper.vm.count("disk-quota")) return std::nullopt;
    return static_cast<int64_t>(helper.vm["disk-quota"].as<long long>());
}

}  // namespace

void getMailboxSizeOptions(ProgramOptionsHelper& helper) {
    // The in-blocks switch is optional, and its presence alone selects block counting in
    // getMailboxSize.
    helper.addOptions()(options::domainName, Mandatory::Yes)(options::mailname, Mandatory::Yes)(inBlocksOption);
}

void mailboxPasswordOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(options::domainName, Mandatory::Yes)(options::mailname, Mandatory::Yes)(
        options::mailDomainDisabled);
}

void addMailnameOptions(ProgramOptionsHelper& helper) {
    // The quota is optional here but mandatory in setMailboxDiskQuotaOptions.
    helper.addOptions()(options::domainName, Mandatory::Yes)(options::mailname, Mandatory::Yes)(options::diskQuota);
}

void renameMailnameOptions(ProgramOptionsHelper& helper) {
    // Renaming takes old-mailname and new-mailname in place of mailname. That is why
    // renameMailname checks both names itself rather than calling helper.account().
    helper.addOptions()(options::domainName, Mandatory::Yes)(oldMailnameOption, Mandatory::Yes)(
        newMailnameOption, Mandatory::Yes)(options::mailDomainDisabled);
}

void setMailboxDiskQuotaOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(options::domainName, Mandatory::Yes)(options::mailname, Mandatory::Yes)(
        options::diskQuota, Mandatory::Yes);
}

int getMailboxSize(int argc, char** argv) {
    const CommandOptions helper(argc, argv);
    const MailAccount a = helper.account();

    return operations::printMailboxSize(a.domain, a.mailname, helper.vm.count("in-blocks") > 0);
}

int removeMailbox(int argc, char** argv) {
    const CommandOptions helper(argc, argv);
    const MailAccount a = helper.account();

    return operations::removeMailbox(a.domain, a.mailname);
}

int addMailbox(int argc, char** argv) {
    const CommandOptions helper(argc, argv);
    const MailAccount a = helper.account();

    operations::Credentials credentials = takePassword();
    credentials.domainDisabled = domainDisabled(helper);
    return operations::addMailbox(a.domain, a.mailname, credentials);
}

int removeMailname(int argc, char** argv) {
    const CommandOptions helper(argc, argv);
    const MailAccount a = helper.account();

    return operations::removeMailname(a.domain, a.mailname);
}

int addMailname(int argc, char** argv) {
    const CommandOptions helper(argc, argv);
    const MailAccount a = helper.account();

    return operations::addMailname(a.domain, a.mailname, quotaOption(helper));
}

int renameMailname(int argc, char** argv) {
    const CommandOptions helper(argc, argv);
    // Both names are checked before anything changes, so a refused old or new name throws and the
    // rename never starts.
    const std::string domain = helper.domain();
    const std::string oldName = helper.vm["old-mailname"].as<std::string>();
    const std::string newName = helper.vm["new-mailname"].as<std::string>();
    checkMailName(oldName);
    checkMailName(newName);
    // Only whether a password was handed over matters.
    return operations::renameMailname(domain, oldName, newName, takePassword());
}

int setMailboxDiskQuota(int argc, char** argv) {
    const CommandOptions helper(argc, argv);
    const MailAccount a = helper.account();

    // The lookup needs no count check, because setMailboxDiskQuotaOptions makes disk-quota
    // mandatory.
    return operations::setMailboxQuota(a.domain, a.mailname,
                                       static_cast<int64_t>(helper.vm["disk-quota"].as<long long>()));
}

int setPassword(int argc, char** argv) {
    // Taken before the options are looked at, so it leaves the environment
    // even when they are wrong.
    operations::Credentials password = takePassword();
    // When parsing fails, the password is already out of the environment.
    const CommandOptions helper(argc, argv);
    const MailAccount a = helper.account();
    password.domainDisabled = domainDisabled(helper);
    return operations::setPassword(a.domain, a.mailname, password);
}

}  // namespace tavro::mail::postfix::boxwarden_commands
