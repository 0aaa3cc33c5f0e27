// The server-wide settings commands that change something, each whole in
// one function: the Courier-IMAP variables and the Postfix settings, then a
// reload of Postfix where it must read them. Values arrive checked by the
// command; a value the settings store refuses throws std::invalid_argument
// before anything changes. Each returns the command's exit status (0, or 1
// after the failure was reported); the stores' other exceptions pass
// through.
#pragma once

#include <string>
#include <vector>

namespace tavro::mail::operations {

// Relaying open (relayclient) or by SMTP authentication and POP3 before
// SMTP, in Courier-IMAP's variables and in Postfix.
int setMailParams(bool relayclient, bool smtpauth, bool popauth, short poplockTime);
// The RBL zones Postfix asks (none: no RBL check).
int setRblZones(const std::vector<std::string>& zones);
// A trusted network added to (add) or removed from mynetworks.
int changeTrustedNetwork(bool add, const std::string& address, unsigned bits);
// A black-listed sender domain added or removed.
int changeBlackDomain(bool add, const std::string& domain);
// message_size_limit; 0 is as large as a mailbox may grow.
int setMaxLetterSize(long long size);

}  // namespace tavro::mail::operations
