// The LMTP server over a socketpair, as lmtp(8) would talk to it: commands
// pipelined, one reply per recipient after DATA, the message unstuffed and
// in LF line ends, bad sequences and lines refused without ending the
// session, a stalled or vanished peer ending it. Delivery is a recording
// stand-in here; deliver_program_test.cc runs the real one.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "deliver/lmtp_server.h"
#include "util/unique_fd.h"

namespace {

namespace dl = boxwarden::deliver;

struct Delivered {
    std::string sender, recipient, message;
};

class LmtpServer : public ::testing::Test {
protected:
    void SetUp() override {
        options_.hostname = "mx.test";
        options_.spoolDir = ::testing::TempDir();
        options_.timeoutMs = 2000;
        options_.deliver = [this](const dl::Envelope& envelope, int fd) {
            std::string message;
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) message.append(buffer, n);
            delivered_.push_back({envelope.sender, envelope.recipient, message});
            const auto it = results_.find(envelope.recipient);
            return it == results_.end() ? dl::Result{} : it->second;
        };
        options_.log = [this](const std::string& text) { logged_ += text + "\n"; };
    }

    // Sends input (then hangs up unless keepOpen), returns every reply line.
    std::vector<std::string> session(const std::string& input, bool keepOpen = false) {
        int fds[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        tavro::UniqueFd client(fds[0]), server(fds[1]);
        std::thread serving([&] {
            dl::serveLmtp(server.get(), server.get(), options_);
            server.reset();
        });
        std::thread sending([&] {
            for (std::size_t done = 0; done < input.size();) {
                const ssize_t n = ::send(client.get(), input.data() + done, input.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            if (!keepOpen) ::shutdown(client.get(), SHUT_WR);
        });
        std::string replies;
        char buffer[4096];
        for (ssize_t n; (n = ::read(client.get(), buffer, sizeof buffer)) > 0;) {
            replies.append(buffer, n);
            const std::lock_guard<std::mutex> lock(receivedMutex_);
            received_ = replies;
        }
        sending.join();
        serving.join();
        std::vector<std::string> lines;
        std::istringstream in(replies);
        for (std::string line; std::getline(in, line);) {
            EXPECT_EQ('\r', line.back()) << line;
            line.pop_back();
            lines.push_back(line);
        }
        return lines;
    }

    dl::LmtpOptions options_;
    std::map<std::string, dl::Result> results_;
    std::vector<Delivered> delivered_;
    std::string logged_;
    std::mutex receivedMutex_;
    std::string received_;  // what the peer has read so far

    // Whether the peer reads text within 20 s (at once, unless it was never sent).
    bool peerReceives(const std::string& text) {
        for (int i = 0; i < 2000; ++i) {
            {
                const std::lock_guard<std::mutex> lock(receivedMutex_);
                if (received_.find(text) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

const std::vector<std::string> kGreeting = {"220 mx.test LMTP boxwarden-deliver ready", "250-mx.test",
                                            "250-PIPELINING", "250-ENHANCEDSTATUSCODES", "250-8BITMIME",
                                            "250 SMTPUTF8"};

std::vector<std::string> withGreeting(std::vector<std::string> rest) {
    rest.insert(rest.begin(), kGreeting.begin(), kGreeting.end());
    return rest;
}

// Two pipelined transactions on one connection: one reply per recipient in
// RCPT order with the delivery's code and reason, the message unstuffed.
TEST_F(LmtpServer, PipelinedTransactionsReplyPerRecipient) {
    results_["b@d.test"] = {dl::Result::Kind::Temporary, "4.3.0", "command failed with status 1", "said\nso\n"};
    results_["c@d.test"] = {dl::Result::Kind::Permanent, "5.2.2", "mailbox over quota", ""};
    results_["e@d.test"] = {dl::Result::Kind::Permanent, "5.2.1", "mailbox disabled", ""};
    const std::vector<std::string> replies = session(
        "LHLO client.test\r\nMAIL FROM:<s@o.test> BODY=8BITMIME\r\nRCPT TO:<a@d.test>\r\nRCPT TO:<B@D.test>\r\n"
        "RCPT TO:<c@d.test>\r\nDATA\r\nSubject: x\r\n\r\n..leading dot\r\n..\r\nlast\r\n.\r\n"
        "MAIL FROM:<>\r\nRCPT TO:<@relay.test:e@d.test>\r\nDATA\r\n.\r\nQUIT\r\n");
    EXPECT_EQ(withGreeting({"250 2.1.0 sender OK", "250 2.1.5 recipient OK", "250 2.1.5 recipient OK",
                            "250 2.1.5 recipient OK", "354 end the message with <CR><LF>.<CR><LF>",
                            "250 2.0.0 delivered", "451 4.3.0 command failed with status 1 said so",
                            "552 5.2.2 mailbox over quota", "250 2.1.0 sender OK", "250 2.1.5 recipient OK",
                            "354 end the message with <CR><LF>.<CR><LF>", "550 5.2.1 mailbox disabled",
                            "221 2.0.0 mx.test closing the connection"}),
              replies);
    ASSERT_EQ(4u, delivered_.size());
    const std::string message = "Subject: x\n\n.leading dot\n.\nlast\n";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ("s@o.test", delivered_[i].sender);
        EXPECT_EQ(message, delivered_[i].message);  // each recipient reads it from the start
    }
    EXPECT_EQ("b@d.test", delivered_[1].recipient);  // folded as pipe(8)'s flags "hu" fold it
    EXPECT_EQ("", delivered_[3].sender);
    EXPECT_EQ("e@d.test", delivered_[3].recipient);
    EXPECT_EQ("", delivered_[3].message);
}

// A recipient's reply is sent before the next recipient's delivery starts
// (lmtp(8) times each reply on its own; a slow .qmail command must not make
// the earlier ones late).
TEST_F(LmtpServer, EachReplyIsSentWhenItsDeliveryEnds) {
    bool aRepliedBeforeB = false;
    const auto deliver = options_.deliver;
    options_.deliver = [&](const dl::Envelope& envelope, int fd) {
        if (envelope.recipient == "b@d.test")
            aRepliedBeforeB = peerReceives("354 end the message with <CR><LF>.<CR><LF>\r\n250 2.0.0 delivered\r\n");
        return deliver(envelope, fd);
    };
    session("LHLO c.test\r\nMAIL FROM:<s@o.test>\r\nRCPT TO:<a@d.test>\r\nRCPT TO:<b@d.test>\r\nDATA\r\nx\r\n.\r\n");
    EXPECT_TRUE(aRepliedBeforeB);
}

// Commands out of order or malformed get their error and the session goes on.
TEST_F(LmtpServer, BadSequencesAreRefused) {
    options_.maxRecipients = 2;
    struct Case {
        std::string input;
        std::vector<std::string> replies;  // after the greeting and LHLO's
    };
    const std::string lhlo = "LHLO c.test\r\n";
    const std::vector<Case> cases = {
        {"MAIL FROM:<s@o.test>\r\n", {"220 mx.test LMTP boxwarden-deliver ready", "503 5.5.1 send LHLO first"}},
        {"EHLO c.test\r\n", {"220 mx.test LMTP boxwarden-deliver ready", "500 5.5.1 this is LMTP: use LHLO"}},
        {lhlo + "RCPT TO:<a@d.test>\r\nDATA\r\n", {"503 5.5.1 send MAIL first", "503 5.5.1 send MAIL first"}},
        {lhlo + "MAIL FROM:<s@o.test>\r\nMAIL FROM:<t@o.test>\r\nDATA\r\n",
         {"250 2.1.0 sender OK", "503 5.5.1 nested MAIL command", "503 5.5.1 no valid recipients"}},
        {lhlo + "MAIL FROM:s@o.test\r\nMAIL FROM:<s@o.test> NOTIFY=NEVER\r\nMAIL FROM:<s@o.test\r\n",
         {"501 5.5.4 syntax: MAIL FROM:<address>", "501 5.5.4 syntax: MAIL FROM:<address>",
          "501 5.5.4 syntax: MAIL FROM:<address>"}},
        {lhlo + "MAIL FROM:<s@o.test>\r\nRCPT TO:<>\r\nRCPT TO:<a@d.test>\r\nRCPT TO:<b@d.test>\r\n"
                "RCPT TO:<c@d.test>\r\nRSET\r\nRCPT TO:<a@d.test>\r\n",
         {"250 2.1.0 sender OK", "501 5.5.4 syntax: RCPT TO:<address>", "250 2.1.5 recipient OK",
          "250 2.1.5 recipient OK", "452 4.5.3 too many recipients", "250 2.0.0 OK", "503 5.5.1 send MAIL first"}},
        {lhlo + "NOOP\r\nVRFY a\r\nDATA x\r\nXYZZY\r\n",
         {"250 2.0.0 OK", "252 2.5.2 cannot verify the user, but will accept the message",
          "501 5.5.4 DATA takes no argument", "500 5.5.2 command not recognized"}},
        {lhlo + "NOOP " + std::string(5000, 'x') + "\r\nNOOP\n",
         {"500 5.5.2 line too long", "250 2.0.0 OK"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> want = c.replies;
        if (c.input.rfind(lhlo, 0) == 0) want = withGreeting(want);
        EXPECT_EQ(want, session(c.input)) << c.input;
    }
    EXPECT_TRUE(delivered_.empty());
}

// Lines longer than the read buffer, a CR LF split across reads and a body
// with bare LF line ends all arrive as sent, LF ends throughout.
TEST_F(LmtpServer, LongLinesPassThrough) {
    const std::string longLine = std::string(65535, 'a') + "\r\n" + std::string(200000, 'b');
    const std::vector<std::string> replies =
        session("LHLO c.test\r\nMAIL FROM:<s@o.test>\r\nRCPT TO:<a@d.test>\r\nDATA\r\n" + longLine +
                "\r\n.x\nbare\n.\r\nQUIT\r\n");
    ASSERT_EQ(1u, delivered_.size());
    EXPECT_EQ(std::string(65535, 'a') + "\n" + std::string(200000, 'b') + "\nx\nbare\n", delivered_[0].message);
    EXPECT_EQ("250 2.0.0 delivered", replies.at(replies.size() - 2));
}

// A peer that stalls gets 421 after the time limit; one that hangs up in
// the middle of a message has nothing delivered.
TEST_F(LmtpServer, StalledOrVanishedPeerEndsTheSession) {
    options_.timeoutMs = 100;
    std::vector<std::string> replies = session("LHLO c.test\r\nMAIL FROM:<s@o", true);
    EXPECT_EQ(withGreeting({"421 4.4.2 mx.test timeout, closing the connection"}), replies);
    replies = session("LHLO c.test\r\nMAIL FROM:<s@o.test>\r\nRCPT TO:<a@d.test>\r\nDATA\r\nhalf", true);
    EXPECT_EQ("421 4.4.2 mx.test timeout, closing the connection", replies.back());
    replies = session("LHLO c.test\r\nMAIL FROM:<s@o.test>\r\nRCPT TO:<a@d.test>\r\nDATA\r\nhalf");
    EXPECT_EQ("354 end the message with <CR><LF>.<CR><LF>", replies.back());
    EXPECT_TRUE(delivered_.empty());
    EXPECT_NE(std::string::npos, logged_.find("timeout reading a command"));
}

// A spool directory that cannot take the message defers every recipient.
TEST_F(LmtpServer, UnspooledMessageIsDeferred) {
    options_.spoolDir = "/nonexistent";
    const std::vector<std::string> replies = session(
        "LHLO c.test\r\nMAIL FROM:<s@o.test>\r\nRCPT TO:<a@d.test>\r\nRCPT TO:<b@d.test>\r\nDATA\r\nx\r\n.\r\n");
    ASSERT_GE(replies.size(), 2u);
    for (std::size_t i = replies.size() - 2; i < replies.size(); ++i)
        EXPECT_EQ("451 4.3.0 cannot spool the message: No such file or directory", replies[i]);
    EXPECT_TRUE(delivered_.empty());
}

}  // namespace
