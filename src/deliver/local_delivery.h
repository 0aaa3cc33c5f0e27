// The local delivery step for one recipient, as Postfix's pipe(8) runs it:
// finds the recipient's mail home, reads its ".qmail" as qmail-local does
// (dot-qmail(5), qmail-command(8)) and carries it out: Maildir lines and
// boxwarden's deliverquota line in process with the Maildir++ quota,
// commands through /bin/sh, forwards through Postfix's sendmail after every
// other line succeeded. The outcome is a pipe(8) exit status with an
// enhanced status text; nothing here exits or throws.
#pragma once

#include <string>

namespace boxwarden::deliver {

// What one delivery comes to: exit status for pipe(8) (0, EX_TEMPFAIL or a
// permanent status) and, unless delivered, "X.Y.Z reason", whose code
// pipe(8) puts in the bounce or the deferral.
struct Outcome {
    int exitStatus = 0;
    std::string status;
};

// How qmail reads a command's exit status.
enum class CommandResult { Success, SuccessStop, Permanent, Temporary };
CommandResult classifyExit(int exitStatus);

// Where forwards go (how long a command may run is a kvo.conf setting).
inline constexpr const char* kSendmail = "/usr/sbin/sendmail";

// Delivers the message read from messageFd (to its end) for recipient,
// with sender as the envelope sender ("" for a bounce). Command and sendmail
// output goes to standard error.
Outcome deliver(const std::string& sender, const std::string& recipient, int messageFd);

}  // namespace boxwarden::deliver
