// The audit line: one syslog line (facility mail, ident "boxwarden", beside
// Postfix's own lines) for each run of a command that changes the server,
// naming the command word, the names it was given, the exit status and the
// time taken. It never holds a password or key material, never writes on
// standard output or standard error, and never changes a run's outcome.
#pragma once

#include <chrono>
#include <string>

namespace tavro::mail::postfix::boxwarden_commands {

// The text of the line for a run (argv[0] is the command word, status the
// exit status), or "" when the run gets none: a command that only reads or
// prints help, an unknown word, or a help request that ended with status 0.
std::string auditLine(int argc, char** argv, int status, std::chrono::steady_clock::duration elapsed);

// Sends auditLine's text, when there is one, at LOG_ERR for a failed run and
// LOG_INFO otherwise.
void auditRun(int argc, char** argv, int status, std::chrono::steady_clock::duration elapsed);

}  // namespace tavro::mail::postfix::boxwarden_commands
