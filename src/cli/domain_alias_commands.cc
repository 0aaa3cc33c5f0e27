/*
 * Turns command-line arguments into calls on the domain alias, unknown-address and domain key
 * operations. Each handler parses its arguments with CommandOptions, checks or converts the names,
 * and passes them to one operation, returning that operation's status. The option declarers give
 * the command table the same options the parser then accepts. formNotexistingMailOptions adds the
 * bounce, catch-all and reject switches to the add and rename forms, and
 * readNotexistingMailOptions reads them back. The key commands first pass their comma-separated
 * domain list through domainList.
 */
#include "cli/domain_alias_commands.h"

#include <string>

#include "cli/command_options.h"
#include "cli/common_options.h"
#include "cli/domain_commands.h"
#include "cli/options.h"
#include "operations/domain_alias.h"
#include "postfix/validators.h"

namespace tavro::mail::postfix::boxwarden_commands {

namespace {

using mailname_validators::asciiAddress;
using mailname_validators::asciiDomainName;

// Options of this family only.
constexpr OptionDecl<std::string> aliasName{"domain-alias-name", "domain alias name"};
constexpr OptionDecl<std::string> oldAliasName{"old-domain-alias-name", "old domain alias name"};
constexpr OptionDecl<std::string> newAliasName{"new-domain-alias-name", "new domain alias name"};
constexpr OptionDecl<std::string> phrase{"phrase", "phrase"};
constexpr OptionDecl<std::string> catchallEmail{"email", "catchall e-mail address"};
constexpr OptionDecl<std::string> keyFile{"file-name", "full path to uploaded key"};
// The action for unknown addresses at a new or renamed alias.
constexpr SwitchDecl setCatchallSwitch{"set-catchall", "set a domain catchall address"};
constexpr OptionDecl<std::string> actionEmail{"email", "domain alias name"};
constexpr SwitchDecl setBounceSwitch{"set-bounce", "set a domain bounce"};
constexpr SwitchDecl setRejectSwitch{"set-reject", "set domain reject flag"};

// Shared by the add and rename forms, so the switches they declare are the ones
// readNotexistingMailOptions reads.
void formNotexistingMailOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(setCatchallSwitch)(actionEmail)(setBounceSwitch)(phrase)(setRejectSwitch);
}

// What happens to mail for unknown addresses at an alias, decided and
// checked before anything changes, so a bad choice changes nothing.
operations::UnknownAddressAction readNotexistingMailOptions(const CommandOptions& helper) {
    using Action = operations::UnknownAddressAction;
    // Stays default-constructed when none of the three switches is given, and is returned in that
    // state.
    Action action;
    // The switches are tested in this order. With both --set-bounce and --set-catchall the bounce
    // is chosen, and the e-mail option is never read.
    if (helper.vm.count("set-bounce")) {
        action = {Action::Bounce, helper.text("phrase")};
    } else if (helper.vm.count("set-catchall")) {
        const std::string email = helper.text("email");
        // Checked here rather than by the parser, because the address is needed only together with
        // --set-catchall.
        if (email.empty()) throw MissingMandatoryOption("email");
        // asciiAddress converts the address to its ASCII form and throws on a bad one, before any
        // operation runs.
        action = {Action::Catchall, asciiAddress(email)};
    } else if (helper.vm.count("set-reject")) {
        action.kind = Action::Reject;
    }
    return action;
}

// The comma-separated domain list of the key commands in ASCII form, every
// element a host name and empty elements dropped.
std::string domainList(const std::string& list) {
    std::string result;
    std::string::size_type start = 0;
    // Uses <= so the text after the last comma is read too. For "a.example,,b.example" the items
    // are "a.example", "" (dropped) and "b.example", and the result is "a.example,b.example". An
    // empty list gives one empty item, which is dropped.
    while (start <= list.size()) {
        std::string::size_type end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(start, end - start);
        // Each item is converted on its own, so a refused item throws and no operation runs for
        // the list.
        if (!item.empty()) result += (result.empty() ? "" : ",") + asciiDomainName(item);
        start = end + 1;
    }
    if (result.empty()) asciiDomainName(result);  // refused with the usual message
    return result;
}

}  // namespace

void addDomainAliasOptions(ProgramOptionsHelper& helper) {
    // Both names are mandatory; the unknown-address switches that follow are optional.
    helper.addOptions()(options::domainName, Mandatory::Yes)(aliasName, Mandatory::Yes);
    formNotexistingMailOptions(helper);
}

void removeDomainAliasOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(options::domainName, Mandatory::Yes)(aliasName, Mandatory::Yes);
}

void renameDomainAliasOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(options::domainName, Mandatory::Yes)(oldAliasName, Mandatory::Yes)(newAliasName, Mandatory::Yes);
    formNotexistingMailOptions(helper);
}

void setBounceOptions(ProgramOptionsHelper& helper) { helper.addOptions()(options::domainName, Mandatory::Yes)(phrase); }

void setCatchAllOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(options::domainName, Mandatory::Yes)(catchallEmail, Mandatory::Yes);
}

void setDomainKeyOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(options::domainName, Mandatory::Yes)(keyFile, Mandatory::Yes);
}

int addDomainAlias(int argc, char** argv) {
    CommandOptions helper(argc, argv);
    const std::string domain = helper.domain();
    // The alias goes through the same domain() check as the domain, read under its own option
    // name.
    const std::string alias = helper.domain("domain-alias-name");
    // The unknown-address action is read, and refused if bad, only after both names have passed
    // their checks.
    return operations::addDomainAlias(domain, alias, readNotexistingMailOptions(helper));
}

int removeDomainAlias(int argc, char** argv) {
    CommandOptions helper(argc, argv);
    const std::string domain = helper.domain();
    const std::string alias = helper.domain("domain-alias-name");
    return operations::removeDomainAlias(domain, alias);
}

int renameDomainAlias(int argc, char** argv) {
    CommandOptions helper(argc, argv);
    const std::string domain = helper.domain();
    const std::string oldAlias = helper.domain("old-domain-alias-name");
    const std::string newAlias = helper.domain("new-domain-alias-name");
    return operations::renameDomainAlias(domain, oldAlias, newAlias, readNotexistingMailOptions(helper));
}

int setBounce(int argc, char** argv) {
    CommandOptions helper(argc, argv);
    const std::string domain = helper.domain();
    // This command takes no --set-bounce switch; it always sets the bounce, with the phrase as
    // text() returns it.
    return operations::setBounce(domain, helper.text("phrase"));
}

int setCatchAll(int argc, char** argv) {
    CommandOptions helper(argc, argv);
    const std::string domain = helper.domain();
    return operations::setCatchall(domain, asciiAddress(helper.text("email")));
}

namespace {

// Parses the arguments, checks the domain and passes it to removeCatchall; both reject handlers
// below call it.
int removeCatchallCommand(int argc, char** argv) {
    return operations::removeCatchall(CommandOptions(argc, argv).domain());
}

}  // namespace

int setReject(int argc, char** argv) {
    return removeCatchallCommand(argc, argv);
}

int removeReject(int argc, char** argv) {
    return removeCatchallCommand(argc, argv);
}

int setDomainKey(int argc, char** argv) {
    CommandOptions helper(argc, argv);
    // --domain-name is read as raw text rather than through domain(), because here it may hold
    // several comma-separated names.
    const std::string domains = domainList(helper.text("domain-name"));
    return operations::setDomainKey(domains, helper.text("file-name"));
}

int removeDomainKey(int argc, char** argv) {
    CommandOptions helper(argc, argv);
    return operations::removeDomainKey(domainList(helper.text("domain-name")));
}

}  // namespace tavro::mail::postfix::boxwarden_commands
