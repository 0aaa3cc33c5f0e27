// Commands for domain aliases, for mail to addresses that do not exist in a
// domain (bounce, catch-all, reject) and for a domain's DomainKeys key.
// Each handler returns the run's exit status: 0, or 1 after the failure was
// printed; a refused value throws to the entry point (status 1).
#pragma once

namespace tavro::mail::postfix::boxwarden_commands {

class ProgramOptionsHelper;

int addDomainAlias(int argc, char** argv);
int removeDomainAlias(int argc, char** argv);
int renameDomainAlias(int argc, char** argv);
int setBounce(int argc, char** argv);
int setCatchAll(int argc, char** argv);
int setReject(int argc, char** argv);
int removeReject(int argc, char** argv);
int setDomainKey(int argc, char** argv);
int removeDomainKey(int argc, char** argv);

// The options the commands declare, for the command table (--set-reject,
// --unset-reject and --remove-domain-key take domainOptions of
// cli/domain_commands.h).
void addDomainAliasOptions(ProgramOptionsHelper& helper);
void removeDomainAliasOptions(ProgramOptionsHelper& helper);
void renameDomainAliasOptions(ProgramOptionsHelper& helper);
void setBounceOptions(ProgramOptionsHelper& helper);
void setCatchAllOptions(ProgramOptionsHelper& helper);
void setDomainKeyOptions(ProgramOptionsHelper& helper);
}  // namespace tavro::mail::postfix::boxwarden_commands
