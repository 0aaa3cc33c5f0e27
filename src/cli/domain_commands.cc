#include "cli/domain_commands.h"

#include <signal.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "cli/common_options.h"
#include "cli/options.h"
#include "db/mail_auth.h"
#include "db/panel_db.h"
#include "handlers/handler_store.h"
#include "postfix/domain_manager.h"
#include "postfix/rewrite_service.h"
#include "postfix/validators.h"
#include "storage/maildirpp.h"
#include "util/proctable.h"
#include "util/uerr.h"

namespace tavro::mail::postfix::boxwarden_commands {

namespace {

using mailname_validators::asciiDomainName;

std::string domainOption(const ProgramOptionsHelper& helper) {
    return asciiDomainName(helper.vm["domain-name"].as<std::string>());
}

// Turning a domain on or off: credentials first, so a failure there leaves
// the tables alone; the handlers follow silently.
int switchDomain(int argc, char** argv, const char* description, const char* usage, DomainAuthAction authAction,
                 const char* authDescription, void (*tableAction)(const std::string&), int handlerAction) {
    ProgramOptionsHelper helper(description, usage);
    domainOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const std::string domain = domainOption(helper);
    const auto domainLock = DomainManager::lockDomain(domain);

    if (domain_auth_action(domain.c_str(), authAction, authDescription) < 0) return 1;
    tableAction(domain);
    mass_control_handler_by_mailname(domain.c_str(), nullptr, handlerAction);
    return 0;
}

void enableInTables(const std::string& domain) { DomainManager::enableDomain(domain); }
void disableInTables(const std::string& domain) { DomainManager::disableDomain(domain); }

}  // namespace

void addDomainOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(options::domainName, Mandatory::Yes)(options::diskQuota);
}

void domainOptions(ProgramOptionsHelper& helper) { helper.addOptions()(options::domainName, Mandatory::Yes); }

void setDomainDiskQuotaOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(options::domainName, Mandatory::Yes)(options::diskQuota, Mandatory::Yes);
}

int killproc(const char* path) {
    const pid_t pid = findProcessByPath(path);
    if (pid < 1) return pid;
    return ::kill(pid, SIGINT);
}

int addDomain(int argc, char** argv) {
    ProgramOptionsHelper helper("add a domain", "--add-domain --domain-name=<domain> [--disk-quota=quota]");
    addDomainOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const std::string domain = domainOption(helper);
    const auto domainLock = DomainManager::lockDomain(domain);

    if (helper.vm.count("disk-quota"))
        DomainManager::createDomain(domain, static_cast<int64_t>(helper.vm["disk-quota"].as<long long>()), false);
    else
        DomainManager::createDomain(domain, false);
    // Address rewriting keeps its tables open; the signal makes it read the
    // new domain. Debian runs it from daemon_directory, older systems from
    // the fixed path; the first one found is signalled.
    for (const std::string& path : trivialRewritePaths())
        if (killproc(path.c_str()) >= 0) break;
    return 0;
}

int removeDomain(int argc, char** argv) {
    ProgramOptionsHelper helper("remove a domain", "--remove-domain --domain-name=<domain>");
    domainOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const std::string domain = domainOption(helper);
    const auto domainLock = DomainManager::lockDomain(domain);

    if (domain_auth_action(domain.c_str(), mailAuthRemoveDomain, "remove auth record") < 0) return 1;
    DomainManager::removeDomain(domain, Remove);
    if (mass_control_handler_by_mailname(domain.c_str(), nullptr, HANDLER_ACTION_REMOVE) != 0)
        uerr << "WARNING: unable to properly remove all mail handlers for " << domain << std::endl;
    return 0;
}

int enableDomain(int argc, char** argv) {
    return switchDomain(argc, argv, "enable a domain", "--turn-on-domain --domain-name=<domain>",
                        mailAuthEnableDomain, "enable auth records", enableInTables, HANDLER_ACTION_ENABLE);
}

int disableDomain(int argc, char** argv) {
    return switchDomain(argc, argv, "disable a domain", "--turn-off-domain --domain-name=<domain>",
                        mailAuthDisableDomain, "disable auth records", disableInTables, HANDLER_ACTION_DISABLE);
}

int setDomainDiskQuota(int argc, char** argv) {
    ProgramOptionsHelper helper("set a domain disk quota",
                                "--set-domain-disk-quota --domain-name=<domain> --disk-quota=quota");
    setDomainDiskQuotaOptions(helper);
    standardOptionsParse(helper, argc, argv);
    const std::string domain = domainOption(helper);

    MaildirPPManager::getInstance().setDomainQuota(domain, helper.vm["disk-quota"].as<long long>());
    return 0;
}

}  // namespace tavro::mail::postfix::boxwarden_commands
