#include "cli/domain_alias_commands.h"

#include <string>

#include "cli/common_options.h"
#include "cli/domain_commands.h"
#include "cli/options.h"
#include "operations/domain_alias.h"
#include "postfix/domain_manager.h"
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

std::string text(const ProgramOptionsHelper& helper, const char* name) {
    return helper.vm.count(name) ? helper.vm[name].as<std::string>() : std::string();
}

std::string domainOption(const ProgramOptionsHelper& helper, const char* name) {
    return asciiDomainName(text(helper, name));
}

void formNotexistingMailOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(setCatchallSwitch)(actionEmail)(setBounceSwitch)(phrase)(setRejectSwitch);
}

// What happens to mail for unknown addresses at an alias, decided and
// checked before anything changes, so a bad choice changes nothing.
operations::UnknownAddressAction readNotexistingMailOptions(const ProgramOptionsHelper& helper) {
    using Action = operations::UnknownAddressAction;
    Action action;
    if (helper.vm.count("set-bounce")) {
        action = {Action::Bounce, text(helper, "phrase")};
    } else if (helper.vm.count("set-catchall")) {
        const std::string email = text(helper, "email");
        if (email.empty()) throw MissingMandatoryOption("email");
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
    while (start <= list.size()) {
        std::string::size_type end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(start, end - start);
        if (!item.empty()) result += (result.empty() ? "" : ",") + asciiDomainName(item);
        start = end + 1;
    }
    if (result.empty()) asciiDomainName(result);  // refused with the usual message
    return result;
}

}  // namespace

void addDomainAliasOptions(ProgramOptionsHelper& helper) {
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
    ProgramOptionsHelper helper("add a domain alias",
                                "--add-domain-alias --domain-name=<domain_name> --domain-alias-name=<domain_alias_name> "
                                "<--set-bounce 'text'| --set-catchall 'email' | --set-reject>");
    addDomainAliasOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const std::string domain = domainOption(helper, "domain-name");
    const std::string alias = domainOption(helper, "domain-alias-name");
    return operations::addDomainAlias(domain, alias, readNotexistingMailOptions(helper));
}

int removeDomainAlias(int argc, char** argv) {
    ProgramOptionsHelper helper("remove a domain alias",
                                "--del-domain-alias --domain-name=<domain_name> --domain-alias-name=<domain_alias_name>");
    removeDomainAliasOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const std::string domain = domainOption(helper, "domain-name");
    const std::string alias = domainOption(helper, "domain-alias-name");
    return operations::removeDomainAlias(domain, alias);
}

int renameDomainAlias(int argc, char** argv) {
    ProgramOptionsHelper helper("rename a given domain alias",
                                "--rename-domain-alias --domain-name=<domain_name> "
                                "--old-domain-alias-name=<old_domain_alias_name> "
                                "--new-domain-alias-name=<new_domain_alias_name> "
                                "<--set-bounce 'text'| --set-catchall 'email' | --set-reject>");
    renameDomainAliasOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const std::string domain = domainOption(helper, "domain-name");
    const std::string oldAlias = domainOption(helper, "old-domain-alias-name");
    const std::string newAlias = domainOption(helper, "new-domain-alias-name");
    return operations::renameDomainAlias(domain, oldAlias, newAlias, readNotexistingMailOptions(helper));
}

int setBounce(int argc, char** argv) {
    ProgramOptionsHelper helper("set a domain bounce", "--set-bounce --domain-name=<domain_name> [--phrase=<phrase>]");
    setBounceOptions(helper);
    standardOptionsParse(helper, argc, argv);
    DomainManager::setBounce(domainOption(helper, "domain-name"), text(helper, "phrase"));
    return 0;
}

int setCatchAll(int argc, char** argv) {
    ProgramOptionsHelper helper("set a domain catchall address",
                                "--set-catchall --domain-name=<domain_name> --email=<email_address>");
    setCatchAllOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const std::string domain = domainOption(helper, "domain-name");
    DomainManager::createCatchall(domain, asciiAddress(text(helper, "email")));
    return 0;
}

namespace {

int removeCatchallCommand(int argc, char** argv, const char* description, const char* usage) {
    ProgramOptionsHelper helper(description, usage);
    domainOptions(helper);
    standardOptionsParse(helper, argc, argv);
    DomainManager::removeCatchall(domainOption(helper, "domain-name"));
    return 0;
}

}  // namespace

int setReject(int argc, char** argv) {
    return removeCatchallCommand(argc, argv, "set domain reject flag", "--set-reject --domain-name=<domain-name>");
}

int removeReject(int argc, char** argv) {
    return removeCatchallCommand(argc, argv, "remove domain reject flag", "--unset-reject --domain-name=<domain-name>");
}

int setDomainKey(int argc, char** argv) {
    ProgramOptionsHelper helper("set DomainKey",
                                "--set-domain-key --domain-name=<domain,domain,... > --file-name=<full_file_name>");
    setDomainKeyOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const std::string domains = domainList(text(helper, "domain-name"));
    return operations::setDomainKey(domains, text(helper, "file-name"));
}

int removeDomainKey(int argc, char** argv) {
    ProgramOptionsHelper helper("remove DomainKey", "--remove-domain-key --domain-name=<domain,domain,...>");
    domainOptions(helper);
    standardOptionsParse(helper, argc, argv);
    return operations::removeDomainKey(domainList(text(helper, "domain-name")));
}

}  // namespace tavro::mail::postfix::boxwarden_commands
