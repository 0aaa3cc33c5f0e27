// The mail name commands: add, remove and rename a mail name of a domain,
// give it a mailbox (delivery and credentials) or take it away, set its
// password and quota, report its mailbox size. Each parses its options,
// checks every name, then calls the one operation of operations/mailname.h.
// Each returns the run's exit status: 0, or 1 after the failure was printed
// (255 when --rename-mailname cannot rename the credentials); a refused
// value throws to the entry point (status 1).
#pragma once

namespace tavro::mail::postfix::boxwarden_commands {

class ProgramOptionsHelper;

int getMailboxSize(int argc, char** argv);
int removeMailbox(int argc, char** argv);
int addMailbox(int argc, char** argv);
int removeMailname(int argc, char** argv);
int addMailname(int argc, char** argv);
int renameMailname(int argc, char** argv);
int setMailboxDiskQuota(int argc, char** argv);
int setPassword(int argc, char** argv);

// The options the commands declare, for the command table (--remove-mailbox
// and --remove-mailname take mailAccountOptions of cli/mail_account.h).
void getMailboxSizeOptions(ProgramOptionsHelper& helper);
void mailboxPasswordOptions(ProgramOptionsHelper& helper);  // --add-mailbox, --set-password
void addMailnameOptions(ProgramOptionsHelper& helper);
void renameMailnameOptions(ProgramOptionsHelper& helper);
void setMailboxDiskQuotaOptions(ProgramOptionsHelper& helper);

}  // namespace tavro::mail::postfix::boxwarden_commands
