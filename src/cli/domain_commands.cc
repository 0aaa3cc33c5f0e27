/*
 * Maps the domain commands onto their operations. Each handler parses the arguments, checks the
 * domain name through CommandOptions::domain() and passes it on, returning the operation's status.
 * The three commands that need only the name share domainCommand.
 */
#include "cli/domain_commands.h"

#include <cstdint>
#include <optional>
#include <string>

#include "cli/command_options.h"
#include "cli/common_options.h"
#include "cli/options.h"
#include "operations/domain.h"

namespace tavro::mail::postfix::boxwarden_commands {

namespace {

// The commands that name only the domain: parse, check, then the operation.
int domainCommand(int argc, char** argv, int (*operation)(const std::string&)) {
    // The name is parsed and checked before operation is called, so a refused name throws and the
    // operation never runs.
    return operation(CommandOptions(argc, argv).domain());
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
    CommandOptions helper(argc, argv);
    // Stays empty when --disk-quota is absent, so the operation receives no value instead of a
    // number.
    std::optional<int64_t> quota;
    if (helper.vm.count("disk-quota")) quota = static_cast<int64_t>(helper.vm["disk-quota"].as<long long>());
    return operations::addDomain(helper.domain(), quota);
}

int removeDomain(int argc, char** argv) {
    return domainCommand(argc, argv, operations::removeDomain);
}

int enableDomain(int argc, char** argv) {
    return domainCommand(argc, argv, operations::enableDomain);
}

int disableDomain(int argc, char** argv) {
    return domainCommand(argc, argv, operations::disableDomain);
}

int setDomainDiskQuota(int argc, char** argv) {
    CommandOptions helper(argc, argv);
    // --disk-quota is declared mandatory for this command, so the parser refuses a run without it
    // before this lookup.
    return operations::setDomainQuota(helper.domain(), helper.vm["disk-quota"].as<long long>());
}

}  // namespace tavro::mail::postfix::boxwarden_commands
