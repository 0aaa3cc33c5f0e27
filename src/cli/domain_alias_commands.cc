#include "cli/domain_alias_commands.h"

#include <unistd.h>

#include <list>
#include <ostream>
#include <string>

#include "cli/common_options.h"
#include "cli/domain_commands.h"
#include "cli/options.h"
#include "db/panel_db.h"
#include "handlers/handler_store.h"
#include "postfix/batch.h"
#include "postfix/domain_manager.h"
#include "postfix/domainkeys.h"
#include "postfix/validators.h"
#include "util/log.h"
#include "util/uerr.h"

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

constexpr const char* kNoAction =
    "Action for notexisting mail names is not specified (--set-bounce/--set-catchall/--set-reject)";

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
struct NotexistingAction {
    enum Kind { None, Bounce, Catchall, Reject } kind = None;
    std::string value;  // the bounce message or the catch-all target
};

NotexistingAction readNotexistingMailOptions(const ProgramOptionsHelper& helper) {
    NotexistingAction action;
    if (helper.vm.count("set-bounce")) {
        action = {NotexistingAction::Bounce, text(helper, "phrase")};
    } else if (helper.vm.count("set-catchall")) {
        const std::string email = text(helper, "email");
        if (email.empty()) throw MissingMandatoryOption("email");
        action = {NotexistingAction::Catchall, asciiAddress(email)};
    } else if (helper.vm.count("set-reject")) {
        action.kind = NotexistingAction::Reject;
    }
    return action;
}

// The action applied to the alias; the status of the command.
int processNotexistingMailnamesOptions(const NotexistingAction& action, const std::string& alias) {
    BatchDatabaseHelper batch(true, true);
    const std::list<std::string> names{alias};
    switch (action.kind) {
        case NotexistingAction::Bounce:
            DomainManager::setBounceFor(batch, names, action.value);
            return 0;
        case NotexistingAction::Catchall:
            DomainManager::createCatchallFor(batch, names, action.value);
            return 0;
        case NotexistingAction::Reject:
            // Neither a catch-all nor a bounce record: Postfix rejects.
            return 0;
        case NotexistingAction::None:
            break;
    }
    return 1;
}

// An alias command without an action changes nothing.
bool hasAction(const NotexistingAction& action) {
    if (action.kind != NotexistingAction::None) return true;
    tavro_log(TAVRO_LOG_ERR, "%s", kNoAction);
    return false;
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
    const auto domainLock = DomainManager::lockDomain(domain);
    const std::string alias = domainOption(helper, "domain-alias-name");
    const NotexistingAction action = readNotexistingMailOptions(helper);
    if (!hasAction(action)) return 1;

    DomainManager::createDomainAlias(domain, alias);
    if (mass_control_handler_by_mailname(domain.c_str(), alias.c_str(), HANDLER_ACTION_COPY) != 0)
        uerr << "WARNING: unable to clone all mail handlers for " << alias << std::endl;
    if (clone_domain_key(domain.c_str(), alias.c_str()) != 0)
        uerr << "WARNING: cannot clone domain key for " << alias << std::endl;
    if (add_domain_auth_alias(domain.c_str(), alias.c_str()) == -1) return 1;
    return processNotexistingMailnamesOptions(action, alias);
}

int removeDomainAlias(int argc, char** argv) {
    ProgramOptionsHelper helper("remove a domain alias",
                                "--del-domain-alias --domain-name=<domain_name> --domain-alias-name=<domain_alias_name>");
    removeDomainAliasOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const std::string domain = domainOption(helper, "domain-name");
    const std::string alias = domainOption(helper, "domain-alias-name");
    const auto domainLock = DomainManager::lockDomain(domain);

    DomainManager::removeDomainAlias(alias);
    if (mass_control_handler_by_mailname(alias.c_str(), nullptr, HANDLER_ACTION_REMOVE) != 0)
        uerr << "WARNING: unable to properly remove mail handlers for " << alias << std::endl;
    remove_domain_key(alias.c_str());
    return rm_domain_auth_alias(alias.c_str()) == -1 ? 1 : 0;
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
    const auto domainLock = DomainManager::lockDomain(domain);
    const std::string oldAlias = domainOption(helper, "old-domain-alias-name");
    const std::string newAlias = domainOption(helper, "new-domain-alias-name");
    const NotexistingAction action = readNotexistingMailOptions(helper);
    if (!hasAction(action)) return 1;

    DomainManager::renameDomainAlias(oldAlias, newAlias);
    if (mass_control_handler_by_mailname(oldAlias.c_str(), newAlias.c_str(), HANDLER_ACTION_MOVE) != 0)
        uerr << "WARNING: unable to properly re-assign mail handlers from " << oldAlias << " to " << newAlias
             << std::endl;
    if (clone_domain_key(oldAlias.c_str(), newAlias.c_str()) != 0)
        uerr << "WARNING: cannot create domainkey for " << newAlias << '\n';
    remove_domain_key(oldAlias.c_str());
    if (add_domain_auth_alias(domain.c_str(), newAlias.c_str()) == -1) return 1;
    if (rm_domain_auth_alias(oldAlias.c_str()) == -1) return 1;
    return processNotexistingMailnamesOptions(action, newAlias);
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
    const std::string file = text(helper, "file-name");

    const int result = set_domain_key(domains.c_str(), file.c_str());
    if (result == -1) return 1;
    // The upload is spent only when the store took it.
    if (result == 0) ::unlink(file.c_str());
    return 0;
}

int removeDomainKey(int argc, char** argv) {
    ProgramOptionsHelper helper("remove DomainKey", "--remove-domain-key --domain-name=<domain,domain,...>");
    domainOptions(helper);
    standardOptionsParse(helper, argc, argv);
    return remove_domain_key(domainList(text(helper, "domain-name")).c_str()) == -1 ? 1 : 0;
}

}  // namespace tavro::mail::postfix::boxwarden_commands
