// The forwarding commands of a mail name: mail aliases (table records,
// credentials and handlers), redirects in ".qmail", and the autoresponder
// handler. Each parses its options, checks every name, then calls
// MailnameManager, the credentials functions and the handler store.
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

// Actions of autoresponder_action.
enum AutoresponderAction { AUTORESPONDER_ADD = 2, AUTORESPONDER_REMOVE = 3 };

// Adds or removes the autoresponder handler of every
// address formed from the mail names and domains, each text a list split at
// commas and blanks. 0, or -1 after logging when anything failed.
int autoresponder_action(const char* mailnames, const char* domains, int action);

}  // namespace tavro::mail::postfix::boxwarden_commands
