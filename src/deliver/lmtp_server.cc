/*
 * Serves one LMTP connection. Connection buffers input and output over two non-blocking
 * descriptors, and Session keeps the transaction state (greeted_, inTransaction_, sender_,
 * recipients_) and answers each command. reply only queues a line; queued lines go out when fill
 * must wait for input, after each DATA recipient's result, and once more when run ends. For DATA,
 * readMessage spools the message while reading it, then options_.deliver runs once per recipient
 * with the descriptor rewound, and lmtpDeliveryReply turns each Result into a line.
 */
#include "deliver/lmtp_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "deliver/maildir_delivery.h"
#include "deliver/spool.h"
#include "util/unique_fd.h"

namespace boxwarden::deliver {

namespace {

using tavro::retryEintr;

// Size of the input buffer and of the spool write batch; a longer line reaches Session in several
// pieces.
constexpr std::size_t kBufferSize = 64 * 1024;
// RFC 5321's limit of a reply line, CRLF included.
constexpr std::size_t kMaxReplyLine = 512;

// The connection: buffered input read in pieces of lines, buffered replies
// sent when the peer has nothing more pipelined, each wait time-limited.
class Connection {
public:
    Connection(int in, int out, int timeoutMs) : in_fd_(in), out_fd_(out), timeoutMs_(timeoutMs), in_(kBufferSize) {}

    enum class Status { Ok, End, TimedOut, Failed };

    // The next piece of a line: through its LF (complete_r), or as much as
    // the buffer holds, never split between a CR and its LF.
    Status next(std::string_view& piece_r, bool& complete_r) {
        for (;;) {
            const char* begin = in_.data() + pos_;
            const char* lf = static_cast<const char*>(std::memchr(begin, '\n', end_ - pos_));
            // Without an LF, unread bytes are handed out only when they fill the whole buffer from
            // its start; otherwise fill compacts and reads more. So fill is always left room to
            // read into.
            if (lf != nullptr || (end_ - pos_ == in_.size() && pos_ == 0)) {
                std::size_t length = lf != nullptr ? static_cast<std::size_t>(lf - begin) + 1 : end_ - pos_;
                // A trailing CR is held back for the next piece, so that piece ends in CR LF.
                // Example: a full 65536-byte buffer ending in CR yields 65535 bytes.
                if (lf == nullptr && begin[length - 1] == '\r') --length;
                piece_r = std::string_view(begin, length);
                complete_r = lf != nullptr;
                pos_ += length;
                return Status::Ok;
            }
            const Status s = fill();
            if (s != Status::Ok) return s;
        }
    }

    void reply(const std::string& line) {
        // At most 510 bytes are kept, so that with CRLF the line is 512.
        out_.append(line, 0, std::min(line.size(), kMaxReplyLine - 2));
        out_ += "\r\n";
    }
    // Sends the replies held; false when the peer does not take them in time.
    bool flush() {
        std::size_t done = 0;
        while (done < out_.size()) {
            const char* data = out_.data() + done;
            const std::size_t length = out_.size() - done;
            // send keeps a hung-up peer from raising SIGPIPE; a pipe (tests) takes write.
            const ssize_t n = retryEintr([&] {
                return notSocket_ ? ::write(out_fd_, data, length) : ::send(out_fd_, data, length, MSG_NOSIGNAL);
            });
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == ENOTSOCK && !notSocket_) {
                notSocket_ = true;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The peer's side is full: wait for room up to the time limit, or give up.
                if (!wait(out_fd_, POLLOUT)) return false;
            } else {
                return false;
            }
        }
        out_.clear();
        return true;
    }

private:
    bool wait(int fd, short events) {
        pollfd p{fd, events, 0};
        // A passed time limit (0) and a poll error both count as not ready.
        return retryEintr([&] { return ::poll(&p, 1, timeoutMs_); }) > 0;
    }

    // Reads more input after what is left; replies wait no longer than that.
    Status fill() {
        if (pos_ > 0) {
            // Unread bytes move to the start, so in_[pos_, end_) becomes in_[0, end_).
            std::memmove(in_.data(), in_.data() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        // Queued replies go out before blocking on input, so replies to pipelined commands collect
        // until the peer's input runs dry.
        if (!out_.empty() && !flush()) return Status::Failed;
        if (!wait(in_fd_, POLLIN)) return Status::TimedOut;
        const ssize_t n = retryEintr([&] { return ::read(in_fd_, in_.data() + end_, in_.size() - end_); });
        if (n == 0) return Status::End;
        // EAGAIN counts as Ok with nothing read, so next loops and polls again.
        if (n < 0) return errno == EAGAIN ? Status::Ok : Status::Failed;
        end_ += static_cast<std::size_t>(n);
        return Status::Ok;
    }

    int in_fd_;
    int out_fd_;
    int timeoutMs_;
    std::vector<char> in_;
    // in_[pos_, end_) holds bytes read but not yet handed out by next.
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::string out_;
    bool notSocket_ = false;
};

using Status = Connection::Status;

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The path of "FROM:<path> params" or "TO:<path> params" (after the verb):
// the address inside the angle brackets, a source route dropped. False
// unless the brackets are there and the parameters are ones taken.
bool parsePath(std::string_view argument, std::string& address_r) {
    while (!argument.empty() && argument.front() == ' ') argument.remove_prefix(1);
    // After any spaces the path must begin with '<'; the first '>' closes it.
    if (argument.empty() || argument.front() != '<') return false;
    const std::size_t close = argument.find('>');
    if (close == std::string_view::npos) return false;
    std::string_view path = argument.substr(1, close - 1);
    // A source route such as "@r1,@r2:x" is dropped through its first ':', leaving "x"; a route
    // without ':' is refused.
    if (!path.empty() && path.front() == '@') {
        const std::size_t colon = path.find(':');
        if (colon == std::string_view::npos) return false;
        path.remove_prefix(colon + 1);
    }
    // The explicit length of 4 puts NUL into the refused set along with CR, LF and '<'.
    if (path.find_first_of(std::string_view("\0\r\n<", 4)) != std::string_view::npos) return false;
    std::string_view params = argument.substr(close + 1);
    while (!params.empty()) {
        // Each parameter must follow at least one space. Only the BODY=, SIZE= and SMTPUTF8
        // prefixes pass, in any case, and their values are ignored.
        if (params.front() != ' ') return false;
        while (!params.empty() && params.front() == ' ') params.remove_prefix(1);
        const std::size_t end = std::min(params.find(' '), params.size());
        const std::string_view param = params.substr(0, end);
        if (!param.empty() && !startsWithIgnoringCase(param, "BODY=") && !startsWithIgnoringCase(param, "SIZE=") &&
            !startsWithIgnoringCase(param, "SMTPUTF8"))
            return false;
        params.remove_prefix(end);
    }
    // "<>" succeeds with an empty address: mail takes it as the null sender, while rcpt refuses
    // it.
    address_r.assign(path);
    return true;
}

// Output text made one printable line.
std::string oneLine(const std::string& text) {
    std::string line;
    for (const char c : text) {
        const bool blank = static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        // Control bytes and DEL become one space, never at the start and never after another such
        // space: "a\r\nb" gives "a b".
        if (blank && (line.empty() || line.back() == ' ')) continue;
        line += blank ? ' ' : c;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

class Session {
public:
    Session(int in, int out, const LmtpOptions& options) : connection_(in, out, options.timeoutMs), options_(options) {}

    void run() {
        // Queued only; fill sends it when the first command is awaited.
        connection_.reply("220 " + options_.hostname + " LMTP boxwarden-deliver ready");
        for (;;) {
            std::string line;
            const Status s = readCommand(line);
            if (s == Status::TimedOut) {
                log("timeout reading a command");
                connection_.reply("421 4.4.2 " + options_.hostname + " timeout, closing the connection");
            }
            // End and Failed leave silently, as does a command returning false (QUIT, or a DATA
            // whose message could not be read); a queued 421 or 221 still goes out in the flush
            // below.
            if (s != Status::Ok || !command(line)) break;
        }
        connection_.flush();
    }

private:
    // One command line without its line end; an over-long one is read to
    // its end and dropped, and tooLong_ says so.
    Status readCommand(std::string& line_r) {
        bool tooLong = false;
        for (;;) {
            std::string_view piece;
            bool complete = false;
            const Status s = connection_.next(piece, complete);
            if (s != Status::Ok) return s;
            // Pieces include the LF, so the limit counts the line end: 2048 bytes with CRLF pass,
            // 2049 do not. After that, the rest of the line is read and dropped.
            if (line_r.size() + piece.size() > kMaxLmtpCommandLine) tooLong = true;
            if (!tooLong) line_r.append(piece);
            if (complete) break;
        }
        tooLong_ = tooLong;
        if (tooLong) return Status::Ok;
        // A complete line always ends in LF here; it is dropped, then an optional CR.
        line_r.pop_back();
        if (!line_r.empty() && line_r.back() == '\r') line_r.pop_back();
        return Status::Ok;
    }

    // Carries out one command; false ends the session.
    bool command(const std::string& line) {
        if (tooLong_) {
            connection_.reply("500 5.5.2 line too long");
            return true;
        }
        // MAIL and RCPT are matched on their whole "mail from:" and "rcpt to:" prefixes below,
        // because their paths follow the colon with no space.
        const std::string verb = lowerCase(line.substr(0, line.find(' ')));
        if (verb == "lhlo") {
            // "LHLO" and "LHLO " carry no host name; anything longer is accepted unchecked.
            if (line.size() <= 5) {
                connection_.reply("501 5.5.4 LHLO needs a host name");
                return true;
            }
            // Like RSET, LHLO drops any open transaction before admitting MAIL.
            reset();
            greeted_ = true;
            connection_.reply("250-" + options_.hostname);
            connection_.reply("250-PIPELINING");
            connection_.reply("250-ENHANCEDSTATUSCODES");
            connection_.reply("250-8BITMIME");
            connection_.reply("250 SMTPUTF8");
        } else if (verb == "helo" || verb == "ehlo") {
            connection_.reply("500 5.5.1 this is LMTP: use LHLO");
        } else if (startsWithIgnoringCase(line, "mail from:")) {
            mail(std::string_view(line).substr(10));
        } else if (startsWithIgnoringCase(line, "rcpt to:")) {
            rcpt(std::string_view(line).substr(8));
        } else if (verb == "data") {
            return data(line);
        } else if (verb == "rset") {
            reset();
            connection_.reply("250 2.0.0 OK");
        } else if (verb == "noop") {
            connection_.reply("250 2.0.0 OK");
        } else if (verb == "quit") {
            connection_.reply("221 2.0.0 " + options_.hostname + " closing the connection");
            return false;
        } else if (verb == "vrfy") {
            connection_.reply("252 2.5.2 cannot verify the user, but will accept the message");
        } else {
            connection_.reply("500 5.5.2 command not recognized");
        }
        return true;
    }

    void mail(std::string_view argument) {
        if (!greeted_) return connection_.reply("503 5.5.1 send LHLO first");
        if (inTransaction_) return connection_.reply("503 5.5.1 nested MAIL command");
        std::string sender;
        if (!parsePath(argument, sender)) return connection_.reply("501 5.5.4 syntax: MAIL FROM:<address>");
        sender_ = sender;
        inTransaction_ = true;
        connection_.reply("250 2.1.0 sender OK");
    }

    void rcpt(std::string_view argument) {
        if (!inTransaction_) return connection_.reply("503 5.5.1 send MAIL first");
        // The limit is checked before the path is parsed, so the extra recipient gets a temporary
        // 452 and can be sent again in a later transaction.
        if (recipients_.size() >= options_.maxRecipients) return connection_.reply("452 4.5.3 too many recipients");
        std::string recipient;
        if (!parsePath(argument, recipient) || recipient.empty())
            return connection_.reply("501 5.5.4 syntax: RCPT TO:<address>");
        // As pipe(8)'s flags "hu" hand it over: mail homes are found by the
        // address in lower case.
        recipients_.push_back(lowerCase(recipient));
        connection_.reply("250 2.1.5 recipient OK");
    }

    bool data(const std::string& line) {
        // Only the four bytes of the verb are allowed, with nothing after them.
        if (line.size() > 4) {
            connection_.reply("501 5.5.4 DATA takes no argument");
            return true;
        }
        if (!inTransaction_) {
            connection_.reply("503 5.5.1 send MAIL first");
            return true;
        }
        if (recipients_.empty()) {
            connection_.reply("503 5.5.1 no valid recipients");
            return true;
        }
        // The 354 leaves through fill's flush when readMessage first waits for message data.
        connection_.reply("354 end the message with <CR><LF>.<CR><LF>");
        std::string spoolError;
        tavro::UniqueFd message;
        const Status s = readMessage(message, spoolError);
        if (s != Status::Ok) {
            if (s == Status::TimedOut) {
                log("timeout reading a message");
                connection_.reply("421 4.4.2 " + options_.hostname + " timeout, closing the connection");
            }
            return false;
        }
        for (const std::string& recipient : recipients_) {
            Result result{Result::Kind::Temporary, "4.3.0", "cannot spool the message: " + spoolError, ""};
            // The spool is rewound for each recipient because each delivery reads to its end. A
            // spool failure or a failed rewind keeps the default deferral, its reason ending in
            // the error text.
            if (spoolError.empty() && ::lseek(message.get(), 0, SEEK_SET) == 0)
                result = options_.deliver({sender_, recipient}, message.get());
            else if (spoolError.empty())
                result.reason += std::strerror(errno);
            connection_.reply(lmtpDeliveryReply(result));
            // Each reply goes out as soon as it is known: lmtp(8) waits for
            // each one with its own time limit, however many come before.
            if (!connection_.flush()) return false;
        }
        // The transaction ends whatever the results, but greeted_ stays set, so the next MAIL
        // needs no new LHLO.
        reset();
        return true;
    }

    // Reads the message to its lone dot, undoing dot-stuffing and CRLF,
    // into an unlinked file; a file that fails leaves the rest read and
    // dropped, and spoolError_r says why.
    Status readMessage(tavro::UniqueFd& file_r, std::string& spoolError_r) {
        file_r = unlinkedFile(options_.spoolDir);
        // Without a file the message is still read to its dot, keeping the session in step;
        // spoolError_r then defers every recipient.
        if (!file_r) spoolError_r = std::strerror(errno);
        std::string out;
        bool lineStart = true;
        for (;;) {
            std::string_view piece;
            bool complete = false;
            const Status s = connection_.next(piece, complete);
            if (s != Status::Ok) return s == Status::End ? Status::Failed : s;
            if (lineStart && complete && (piece == ".\r\n" || piece == ".\n")) break;
            // Dot-unstuffing removes one leading dot per line, so "..x" is stored as ".x".
            if (lineStart && !piece.empty() && piece.front() == '.') piece.remove_prefix(1);
            // A piece without its LF means the line goes on, so the next piece does not start a
            // line.
            lineStart = complete;
            // CR LF becomes LF only at the end of a whole line; a bare LF is kept.
            if (complete && piece.size() >= 2 && piece[piece.size() - 2] == '\r') {
                out.append(piece.substr(0, piece.size() - 2));
                out += '\n';
            } else {
                out.append(piece);
            }
            // Batches of about 64 KiB keep a large message out of memory.
            if (out.size() >= kBufferSize) flushSpool(file_r, out, spoolError_r);
        }
        flushSpool(file_r, out, spoolError_r);
        return Status::Ok;
    }

    static void flushSpool(const tavro::UniqueFd& file, std::string& out, std::string& spoolError_r) {
        // Once spoolError_r is set, later batches are dropped, and the first error is the one
        // reported.
        if (spoolError_r.empty() && !writeAll(file.get(), out.data(), out.size()))
            spoolError_r = std::strerror(errno);
        out.clear();
    }

    void reset() {
        inTransaction_ = false;
        sender_.clear();
        recipients_.clear();
    }

    void log(const std::string& text) const {
        // log may be an empty std::function, which must not be called.
        if (options_.log) options_.log(text);
    }

    Connection connection_;
    // A reference: the options must outlive the Session, as they do inside serveLmtp.
    const LmtpOptions& options_;
    bool tooLong_ = false;
    bool greeted_ = false;
    bool inTransaction_ = false;
    std::string sender_;
    std::vector<std::string> recipients_;
};

}  // namespace

std::string lmtpDeliveryReply(const Result& result) {
    if (result.kind == Result::Kind::Delivered) return "250 2.0.0 delivered";
    const bool permanent = result.kind == Result::Kind::Permanent;
    // An empty code falls back to 5.3.0 or 4.3.0 by kind.
    const std::string code = result.code.empty() ? (permanent ? "5.3.0" : "4.3.0") : result.code;
    // Every temporary result gets 451; a permanent one gets 552 for 5.2.2, else 550. Example:
    // Permanent, "5.2.2", reason "r" gives "552 5.2.2 r".
    const char* basic = !permanent ? "451" : code == "5.2.2" ? "552" : "550";
    const std::string output = oneLine(result.output);
    // Output is added only when something printable is left; reply then cuts the whole line to 510
    // bytes.
    return basic + (" " + code) + " " + oneLine(result.reason) + (output.empty() ? "" : " " + output);
}

void serveLmtp(int in, int out, const LmtpOptions& options) {
    for (const int fd : {in, out}) {
        const int flags = ::fcntl(fd, F_GETFL);
        // Every wait goes through poll with the time limit, and EAGAIN is handled, so both
        // descriptors must not block. A failed F_GETFL leaves that descriptor as it was.
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    Session(in, out, options).run();
}

}  // namespace boxwarden::deliver
