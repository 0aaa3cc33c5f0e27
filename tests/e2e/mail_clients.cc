/*
 * Implements the socket clients for SMTP and IMAP. connectFrom opens a loopback TCP connection
 * bound to a chosen local address, with 10-second send and receive time-outs. readLine turns raw
 * bytes into CRLF-free lines, and the SMTP helpers (readReply, say) and Imap::command are built on
 * it; each caller owns the buffer that carries bytes read past one line into the next read.
 * sendMail runs a whole session and turns a thrown error into transcript text, while rcptCode
 * stops after RCPT. An Imap object keeps its tag counter and buffer for its one connection, so its
 * commands run in order on that object.
 */
#include "e2e/mail_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>

namespace e2e {
namespace {

// Reads one line (without CRLF) or throws on time-out or end of stream.
std::string readLine(int fd, std::string& buffer) {
    // Bytes after the first CRLF stay in buffer for the next call; recv gives 0 on close and -1 on
    // a time-out, both turned into an exception carrying what arrived.
    for (;;) {
        const std::size_t end = buffer.find("\r\n");
        if (end != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            return line;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) throw std::runtime_error("connection closed or timed out; got so far: " + buffer);
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

void sendAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // Loops because send may write only part; MSG_NOSIGNAL makes writing to a closed peer fail
        // with an error instead of raising SIGPIPE.
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        done += static_cast<std::size_t>(n);
    }
}

// An SMTP reply, possibly of several lines; returns its code.
int readReply(int fd, std::string& buffer, std::string& transcript) {
    for (;;) {
        const std::string line = readLine(fd, buffer);
        transcript += line + "\n";
        // A fourth character '-' marks a continuation line, e.g. "250-PIPELINING" continues and
        // "250 OK" ends; a line shorter than four characters also ends the reply.
        if (line.size() < 4 || line[3] != '-') return std::stoi(line.substr(0, 3));
    }
}

int say(int fd, std::string& buffer, std::string& transcript, const std::string& command) {
    // Commands are logged with a "> " prefix so the transcript interleaves them with the replies.
    transcript += "> " + command + "\n";
    sendAll(fd, command + "\r\n");
    return readReply(fd, buffer, transcript);
}

}  // namespace

tavro::UniqueFd connectFrom(const std::string& source, int port) {
    tavro::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw std::runtime_error("socket");
    // With these time-outs a blocked recv or send fails, which makes readLine or sendAll throw
    // instead of waiting forever.
    const timeval limit{10, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Port stays 0, so the kernel picks one; only the source address is fixed, making the server
    // see the connection come from it.
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error("bind " + source);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connect returns an empty descriptor rather than throwing, so callers can report
    // refusal as -1.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) return tavro::UniqueFd();
    return fd;
}

namespace {

void converse(SmtpOutcome& outcome, const Message& message, const std::string& source) {
    tavro::UniqueFd fd = connectFrom(source, 25);
    if (!fd) {
        // outcome is filled step by step, so codes already reached survive an exception thrown
        // later.
        outcome.greeting = -1;
        outcome.transcript = "connection refused\n";
        return;
    }
    std::string buffer;
    std::string& t = outcome.transcript;
    outcome.greeting = readReply(fd.get(), buffer, t);
    // Any greeting other than 220 ends the session without EHLO or QUIT.
    if (outcome.greeting != 220) return;
    say(fd.get(), buffer, t, "EHLO client.outside.test");
    outcome.mail = say(fd.get(), buffer, t, "MAIL FROM:<" + message.from + ">");
    bool anyAccepted = false;
    if (outcome.mail == 250) {
        for (const std::string& to : message.to) {
            outcome.rcpt.push_back(say(fd.get(), buffer, t, "RCPT TO:<" + to + ">"));
            anyAccepted = anyAccepted || outcome.rcpt.back() == 250;
        }
    }
    // DATA is sent only when some recipient got 250, and the body only after a 354 reply.
    if (anyAccepted && say(fd.get(), buffer, t, "DATA") == 354) {
        std::string text = "From: <" + message.from + ">\r\nSubject: " + message.subject + "\r\n\r\n";
        std::size_t start = 0;
        while (start < message.body.size()) {
            std::size_t end = message.body.find('\n', start);
            if (end == std::string::npos) end = message.body.size();
            const std::string line = message.body.substr(start, end - start);
            // Body lines split on '\n' are sent with CRLF, and a line starting with '.' gets
            // another dot so ".x" goes out as "..x" and is not read as the end; a trailing newline
            // adds no empty line, e.g. "hello\n" becomes "hello\r\n".
            text += (line.rfind('.', 0) == 0 ? "." : "") + line + "\r\n";
            start = end + 1;
        }
        text += ".\r\n";
        sendAll(fd.get(), text);
        outcome.data = readReply(fd.get(), buffer, t);
    }
    // QUIT is sent even when MAIL, every RCPT or the data was refused.
    say(fd.get(), buffer, t, "QUIT");
}

}  // namespace

SmtpOutcome sendMail(const Message& message, const std::string& source) {
    SmtpOutcome outcome;
    try {
        converse(outcome, message, source);
    } catch (const std::runtime_error& e) {
        outcome.transcript += std::string(e.what()) + "\n";
    }
    return outcome;
}

// Returns -1 when refused or cut off, 0 for a greeting other than 220, the MAIL code when MAIL is
// refused, otherwise the RCPT code.
int rcptCode(const std::string& from, const std::string& to, const std::string& source) try {
    tavro::UniqueFd fd = connectFrom(source, 25);
    if (!fd) return -1;
    std::string buffer, transcript;
    if (readReply(fd.get(), buffer, transcript) != 220) return 0;
    say(fd.get(), buffer, transcript, "EHLO client.outside.test");
    const int mail = say(fd.get(), buffer, transcript, "MAIL FROM:<" + from + ">");
    const int rcpt = mail == 250 ? say(fd.get(), buffer, transcript, "RCPT TO:<" + to + ">") : mail;
    say(fd.get(), buffer, transcript, "QUIT");
    return rcpt;
} catch (const std::runtime_error&) {
    return -1;  // a server going away while the session ran
}

Imap::Imap() : fd_(connectFrom("127.0.0.1", 143)) {
    // The greeting is read and discarded only when connected; a silent server makes readLine throw
    // out of the constructor.
    if (fd_) readLine(fd_.get(), buffer_);  // the greeting
}

std::string Imap::command(const std::string& text) {
    // Tags run a1, a2, ...; untagged lines are collected until a line starting with this tag and a
    // space.
    const std::string tag = "a" + std::to_string(++tag_);
    sendAll(fd_.get(), tag + " " + text + "\r\n");
    std::string reply;
    for (;;) {
        const std::string line = readLine(fd_.get(), buffer_);
        reply += line + "\n";
        if (line.rfind(tag + " ", 0) == 0) return reply;
    }
}

bool Imap::login(const std::string& user, const std::string& password) {
    if (!fd_) return false;
    auto quoted = [](const std::string& s) {
        std::string q = "\"";
        for (char c : s) q += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
        return q + "\"";
    };
    const std::string reply = command("LOGIN " + quoted(user) + " " + quoted(password));
    // tag_ is still the number command just used, so this matches that command's tagged OK.
    return reply.find("a" + std::to_string(tag_) + " OK") != std::string::npos;
}

std::string Imap::inboxSubjects() {
    command("SELECT INBOX");
    // 1:* covers every message, and PEEK leaves the \Seen flags unchanged.
    const std::string reply = command("UID FETCH 1:* (BODY.PEEK[HEADER.FIELDS (SUBJECT)])");
    std::string subjects;
    std::size_t at = 0;
    while ((at = reply.find("Subject: ", at)) != std::string::npos) {
        const std::size_t end = reply.find('\n', at);
        // readLine already dropped the CR, so the text after "Subject: " runs up to the newline
        // joined in by command.
        subjects += reply.substr(at + 9, end - at - 9) + "\n";
        at = end;
    }
    return subjects;
}

// A fresh session per check, so no earlier login on another session affects the answer.
bool canLogIn(const std::string& user, const std::string& password) { return Imap().login(user, password); }

}  // namespace e2e
