// The domain commands: add, remove, turn on and off a mail domain and set its
// disk quota. Each parses its options, checks the domain name, then calls
// the one operation of src/operations/domain.h.
// Each handler returns the run's exit status: 0, or 1 after the failure was
// printed; a refused value throws to the entry point (status 1).
#pragma once

namespace tavro::mail::postfix::boxwarden_commands {

class ProgramOptionsHelper;

int addDomain(int argc, char** argv);
int removeDomain(int argc, char** argv);
int enableDomain(int argc, char** argv);
int disableDomain(int argc, char** argv);
int setDomainDiskQuota(int argc, char** argv);

// The options the commands declare, for the command table: --add-domain;
// --remove-domain, --turn-on-domain and --turn-off-domain; --set-domain-disk-quota.
void addDomainOptions(ProgramOptionsHelper& helper);
void domainOptions(ProgramOptionsHelper& helper);
void setDomainDiskQuotaOptions(ProgramOptionsHelper& helper);

}  // namespace tavro::mail::postfix::boxwarden_commands
