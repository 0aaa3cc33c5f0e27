// The mail handler commands: register, update, remove, enable, disable and
// check handlers in the handler store. Options only; the checks of every
// value and the changes are operations/mail_handlers.h.
// Each handler returns the run's exit status: 0, or 1 after the failure was
// printed; a refused value throws to the entry point (status 1).
#pragma once

namespace tavro::mail::postfix::boxwarden_commands {

class ProgramOptionsHelper;

int addHandler(int argc, char** argv);
int updateHandler(int argc, char** argv);
int removeHandler(int argc, char** argv);
int enableHandler(int argc, char** argv);
int disableHandler(int argc, char** argv);
// Exit status 1 when the handler exists, 0 when it does not.
int checkHandler(int argc, char** argv);

// The options the commands declare, for the command table: --add-handler and
// --update-handler; the other four.
void handlerDefinitionOptions(ProgramOptionsHelper& helper);
void handlerSelectionOptions(ProgramOptionsHelper& helper);

}  // namespace tavro::mail::postfix::boxwarden_commands
