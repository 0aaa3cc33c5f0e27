// Handlers of the server-wide settings commands: relay mode and SMTP
// authentication, trusted networks, RBL zones, the sender block list, the
// message size limit, the account format and the SPF files. Each parses its
// options, checks every value, then calls the settings stores.
// Each handler returns the run's exit status: 0, or 1 after the failure was
// printed; a refused value throws to the entry point (status 1).
#pragma once

namespace tavro::mail::postfix::boxwarden_commands {

class ProgramOptionsHelper;

int setMailParams(int argc, char** argv);
int setMapsProtection(int argc, char** argv);
int addWhiteList(int argc, char** argv);
int removeWhiteList(int argc, char** argv);
int addBadMailFrom(int argc, char** argv);
int removeBadMailFrom(int argc, char** argv);

int getMaxLetterSize(int argc, char** argv);
int getMailboxLimit(int argc, char** argv);
int setMaxLetterSize(int argc, char** argv);
int setAccountsFormat(int argc, char** argv);
int updateSPF(int argc, char** argv);

// The options the commands declare, for the command table (--add-badmailfrom
// and --remove-badmailfrom take domainOptions of cli/domain_commands.h).
void whiteListOptions(ProgramOptionsHelper& helper);  // --add-whitelist, --remove-whitelist
void setMailParamsOptions(ProgramOptionsHelper& helper);
void setMapsProtectionOptions(ProgramOptionsHelper& helper);
void setMaxLetterSizeOptions(ProgramOptionsHelper& helper);
void setAccountsFormatOptions(ProgramOptionsHelper& helper);
void updateSPFOptions(ProgramOptionsHelper& helper);
}  // namespace tavro::mail::postfix::boxwarden_commands
