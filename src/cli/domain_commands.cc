#include "cli/domain_commands.h"

#include <cstdint>
#include <optional>
#include <string>

#include "cli/common_options.h"
#include "cli/options.h"
#include "operations/domain.h"
#include "postfix/validators.h"

namespace tavro::mail::postfix::boxwarden_commands {

namespace {

using mailname_validators::asciiDomainName;

std::string domainOption(const ProgramOptionsHelper& helper) {
    return asciiDomainName(helper.vm["domain-name"].as<std::string>());
}

// The commands that name only the domain: parse, check, then the operation.
int domainCommand(int argc, char** argv, const char* description, const char* usage,
                  int (*operation)(const std::string&)) {
    ProgramOptionsHelper helper(description, usage);
    domainOptions(helper);
    standardOptionsParse(helper, argc, argv);
    return operation(domainOption(helper));
}

}  // namespace

void addDomainOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(options::domainName, Mandatory::Yes)(options::diskQuota);
}

void domainOptions(ProgramOptionsHelper& helper) { helper.addOptions()(options::domainName, Mandatory::Yes); }

void setDomainDiskQuotaOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(options::domainName, Mandatory::Yes)(options::diskQuota, Mandatory::Yes);
}

int addDomain(int argc, char** argv) {
    ProgramOptionsHelper helper("add a domain", "--add-domain --domain-name=<domain> [--disk-quota=quota]");
    addDomainOptions(helper);
    standardOptionsParse(helper, argc, argv);
    std::optional<int64_t> quota;
    if (helper.vm.count("disk-quota")) quota = static_cast<int64_t>(helper.vm["disk-quota"].as<long long>());
    return operations::addDomain(domainOption(helper), quota);
}

int removeDomain(int argc, char** argv) {
    return domainCommand(argc, argv, "remove a domain", "--remove-domain --domain-name=<domain>",
                         operations::removeDomain);
}

int enableDomain(int argc, char** argv) {
    return domainCommand(argc, argv, "enable a domain", "--turn-on-domain --domain-name=<domain>",
                         operations::enableDomain);
}

int disableDomain(int argc, char** argv) {
    return domainCommand(argc, argv, "disable a domain", "--turn-off-domain --domain-name=<domain>",
                         operations::disableDomain);
}

int setDomainDiskQuota(int argc, char** argv) {
    ProgramOptionsHelper helper("set a domain disk quota",
                                "--set-domain-disk-quota --domain-name=<domain> --disk-quota=quota");
    setDomainDiskQuotaOptions(helper);
    standardOptionsParse(helper, argc, argv);
    return operations::setDomainQuota(domainOption(helper), helper.vm["disk-quota"].as<long long>());
}

}  // namespace tavro::mail::postfix::boxwarden_commands
