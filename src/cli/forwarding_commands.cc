/*
 * Maps the alias, redirect and autoresponder commands onto their operations for one mail account.
 * Each handler parses its arguments with CommandOptions, takes the domain and mailname from
 * account(), checks or converts the extra name, then returns the status of one operation. The two
 * autoresponder commands share autoresponderCommand and differ only in the state they pass.
 */
#include "cli/forwarding_commands.h"

#include <string>

#include "cli/command_options.h"
#include "cli/common_options.h"
#include "cli/mail_account.h"
#include "cli/options.h"
#include "operations/forwarding.h"
#include "postfix/validators.h"

namespace tavro::mail::postfix::boxwarden_commands {

namespace {

using mailname_validators::asciiAddress;
using mailname_validators::checkMailName;

// Options of this family only.
constexpr OptionDecl<std::string> aliasOption{"alias", "alias email"};
constexpr OptionDecl<std::string> redirectEmailOption{"redirect-email", "redirect email"};

// Sets the autoresponder to state; both autoresponder handlers call it. It reads the raw option
// texts rather than account().
int autoresponderCommand(int argc, char** argv, operations::Autoresponder state) {
    CommandOptions helper(argc, argv);
    // Both options are lists here; the operation checks every name.
    return operations::setAutoresponders(helper.vm["mailname"].as<std::string>(),
                                         helper.vm["domain-name"].as<std::string>(), state);
}

}  // namespace

// All three options are mandatory, so the handlers read them from vm without testing count first.
void aliasOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(options::domainName, Mandatory::Yes)(options::mailname, Mandatory::Yes)(aliasOption,
                                                                                                  Mandatory::Yes);
}

void redirectOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(options::domainName, Mandatory::Yes)(options::mailname, Mandatory::Yes)(
        redirectEmailOption, Mandatory::Yes);
}

int addAlias(int argc, char** argv) {
    CommandOptions helper(argc, argv);
    const MailAccount a = helper.account();
    const std::string alias = helper.vm["alias"].as<std::string>();
    // The alias is checked as a mail name, with "alias" naming it in any refusal, before the
    // operation runs.
    checkMailName(alias, "alias");
    return operations::addMailAlias(a.domain, a.mailname, alias);
}

int removeAlias(int argc, char** argv) {
    CommandOptions helper(argc, argv);
    const MailAccount a = helper.account();
    const std::string alias = helper.vm["alias"].as<std::string>();
    checkMailName(alias, "alias");
    return operations::removeMailAlias(a.domain, a.mailname, alias);
}

int addRedirect(int argc, char** argv) {
    CommandOptions helper(argc, argv);
    const MailAccount a = helper.account();
    // The target is a full address, so it goes through asciiAddress instead of the mail-name check
    // that an alias gets.
    const std::string target = asciiAddress(helper.vm["redirect-email"].as<std::string>());
    return operations::addRedirect(a.domain, a.mailname, target);
}

int removeRedirect(int argc, char** argv) {
    CommandOptions helper(argc, argv);
    const MailAccount a = helper.account();
    const std::string target = asciiAddress(helper.vm["redirect-email"].as<std::string>());
    return operations::removeRedirect(a.domain, a.mailname, target);
}

int addAutoresponder(int argc, char** argv) {
    return autoresponderCommand(argc, argv, operations::Autoresponder::On);
}

int removeAutoresponder(int argc, char** argv) {
    return autoresponderCommand(argc, argv, operations::Autoresponder::Off);
}

}  // namespace tavro::mail::postfix::boxwarden_commands
