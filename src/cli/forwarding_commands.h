// The forwarding commands of a mail name: mail aliases (table records,
// credentials and handlers), redirects in ".qmail", and the autoresponder
// handler. Each parses its options, checks every name, then calls
// the one operation (src/operations/forwarding.h, or MailnameManager for redirects).
// Each handler returns the run's exit status: 0, or 1 after the failure was
// printed (the autoresponder commands: 255); a refused value throws to the
// entry point (status 1).
#pragma once

namespace tavro::mail::postfix::boxwarden_commands {

class ProgramOptionsHelper;

int addAlias(int argc, char** argv);
int removeAlias(int argc, char** argv);
int addRedirect(int argc, char** argv);
int removeRedirect(int argc, char** argv);
int addAutoresponder(int argc, char** argv);
int removeAutoresponder(int argc, char** argv);

// The options the commands declare, for the command table: the alias and the
// redirect commands (the autoresponder ones take mailAccountOptions of
// cli/mail_account.h).
void aliasOptions(ProgramOptionsHelper& helper);
void redirectOptions(ProgramOptionsHelper& helper);

}  // namespace tavro::mail::postfix::boxwarden_commands
