// The local delivery of one message to one recipient, whatever front end
// hands it over: finds the recipient's mail home, reads its ".qmail" as
// qmail-local does (dot-qmail(5), qmail-command(8)) and carries it out:
// Maildir lines and boxwarden's deliverquota line in process with the
// Maildir++ quota, commands through /bin/sh, forwards through Postfix's
// sendmail after every other line succeeded. The result says delivered,
// temporary or permanent with an enhanced status code; nothing here exits
// or throws, and every failure that is not the message's own is temporary.
#pragma once

#include <cstddef>
#include <string>

namespace boxwarden::deliver {

struct Envelope {
    std::string sender;     // "" for a bounce
    std::string recipient;  // local@domain
};

struct Result {
    enum class Kind { Delivered, Temporary, Permanent };
    Kind kind = Kind::Delivered;
    std::string code;    // "X.Y.Z" unless delivered
    std::string reason;  // unless delivered
    std::string output;  // what commands and sendmail printed, at most kMaxOutput bytes
};

// As much of the commands' output as a report keeps (pipe(8) keeps less).
inline constexpr std::size_t kMaxOutput = 2000;

// How qmail reads a command's exit status.
enum class CommandResult { Success, SuccessStop, Permanent, Temporary };
CommandResult classifyExit(int exitStatus);

// Where forwards go (how long a command may run is a kvo.conf setting).
inline constexpr const char* kSendmail = "/usr/sbin/sendmail";

// Why nothing is delivered as root (code 4.3.0), whatever the front end.
inline constexpr const char* kRefuseRoot = "refusing to run as root";

// Delivers the message read from messageFd (to its end) for the envelope.
Result deliver(const Envelope& envelope, int messageFd);

}  // namespace boxwarden::deliver
