// Small SMTP and IMAP clients over a socket, enough to drive the sandbox's
// real Postfix and Dovecot the way an outside sender and a mailbox owner do.
// Every read has a time limit, so a silent server fails a test, never hangs it.
#pragma once

#include <string>
#include <vector>

#include "util/unique_fd.h"

namespace e2e {

// A connection to 127.0.0.1:port made from the given local address (any
// 127.x.y.z is the sandbox's loopback); empty when refused.
tavro::UniqueFd connectFrom(const std::string& source, int port);

// What the SMTP server answered at each step: the reply codes (0 where the
// step was not reached, -1 when the connection was refused).
struct SmtpOutcome {
    int greeting = 0;
    int mail = 0;
    std::vector<int> rcpt;
    int data = 0;            // the answer to the message itself
    std::string transcript;  // every reply, for failure messages
};

struct Message {
    std::string from;
    std::vector<std::string> to;
    std::string subject;
    std::string body = "hello\n";
};

// One SMTP session to 127.0.0.1:25 from source: EHLO, MAIL, every RCPT and,
// when a recipient was accepted, the message.
SmtpOutcome sendMail(const Message& message, const std::string& source = "127.0.0.2");

// The RCPT reply code for one recipient, without sending a message.
int rcptCode(const std::string& from, const std::string& to, const std::string& source = "127.0.0.2");

// An IMAP session with Dovecot on 127.0.0.1:143.
class Imap {
public:
    Imap();
    bool connected() const { return static_cast<bool>(fd_); }
    // True when LOGIN is answered OK.
    bool login(const std::string& user, const std::string& password);
    // The Subject header lines of every message in INBOX, one per line.
    std::string inboxSubjects();

private:
    // Sends one tagged command; returns every line up to and with the tagged reply.
    std::string command(const std::string& text);
    tavro::UniqueFd fd_;
    int tag_ = 0;
    std::string buffer_;
};

// Whether user can log in with password.
bool canLogIn(const std::string& user, const std::string& password);

}  // namespace e2e
