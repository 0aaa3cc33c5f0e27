// The mail handler commands: register, update, remove, enable, disable and
// check handlers in the handler store. Options and checks only; every change
// to the tree is made by src/handlers.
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
