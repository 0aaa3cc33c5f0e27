// The mail handler commands: register, update, remove, enable, disable and
// check handlers in the handler store. Options and checks only; every change
// to the tree is made by src/handlers.
#pragma once

namespace tavro::mail::postfix::boxwarden_commands {

int addHandler(int argc, char** argv);
int updateHandler(int argc, char** argv);
int removeHandler(int argc, char** argv);
int enableHandler(int argc, char** argv);
int disableHandler(int argc, char** argv);
// Exit status 1 when the handler exists, 0 when it does not.
int checkHandler(int argc, char** argv);

}  // namespace tavro::mail::postfix::boxwarden_commands
