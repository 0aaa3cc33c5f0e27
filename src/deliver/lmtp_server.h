// The LMTP server side (RFC 2033) of one connection, as Postfix's lmtp(8)
// talks to it: LHLO, MAIL, several RCPT, DATA answered once per recipient
// with the delivery's own enhanced code and reason, RSET, NOOP, QUIT, many
// transactions per connection. The message is spooled to an unlinked file
// while it is read; commands are bounded in length and recipients in number,
// and every read and write has a time limit. Never throws; it returns when
// the peer quits, hangs up, stalls or breaks the connection.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "deliver/local_delivery.h"

namespace boxwarden::deliver {

struct LmtpOptions {
    std::string hostname = "localhost";  // named in the greeting and LHLO reply
    std::string spoolDir = "/var/tmp";   // where the message is spooled while read
    int timeoutMs = 300 * 1000;          // per read or write (RFC 5321's five minutes)
    std::size_t maxRecipients = 1000;
    // What delivers one message (read from the descriptor to its end) to one recipient.
    std::function<Result(const Envelope&, int messageFd)> deliver;
    // Where the server's own diagnostics go (the mail log); may be empty.
    std::function<void(const std::string&)> log;
};

// The longest command line taken, CRLF included (RFC 5321 allows 512).
inline constexpr std::size_t kMaxLmtpCommandLine = 2048;

// Serves LMTP, reading in and replying on out (one socket under spawn(8),
// two pipes in a test), until the session ends. Both become non-blocking.
void serveLmtp(int in, int out, const LmtpOptions& options);

// The reply after DATA for one recipient's result, one line without CRLF.
std::string lmtpDeliveryReply(const Result& result);

}  // namespace boxwarden::deliver
