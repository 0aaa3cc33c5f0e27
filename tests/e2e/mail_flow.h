// The fixture of the end-to-end tests: the mail servers of the sandbox
// (started once per binary by MailServers), the panel database, and the
// helpers that send mail and wait for it. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands_fixture.h"
#include "e2e/mail_clients.h"

namespace e2e::flow {

namespace fs = std::filesystem;
using boxwarden::test::PanelDatabase;
using boxwarden::test::readFile;
using boxwarden::test::RunResult;
using boxwarden::test::runProgram;
using e2e::canLogIn;
using e2e::Imap;
using e2e::Message;
using e2e::rcptCode;
using e2e::sendMail;
using e2e::SmtpOutcome;

inline const std::string kMailServers = std::string(BOXWARDEN_SOURCE_DIR) + "/scripts/mail-servers.sh";
inline const std::string kBounceProgram = "/usr/lib/tavro-9.0/bouncemessage";
inline const std::string kBounceCalls = "/tmp/bounce-calls";
inline const std::string kPostfixLog = "/var/log/postfix.log";
inline const std::string kOutsider = "someone@outside.test";

// The test Postfix acts on a changed table from the next connection on
// (short-lived processes, scripts/mail-servers.sh); conditions on the servers
// are still polled, up to this long, so a busy machine fails no test.
inline bool eventually(const std::function<bool()>& condition, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

// How often Postfix has reloaded, as its log says: the test Postfix's
// short-lived processes would hide a missing reload from the mail flow.
inline std::size_t reloads() {
    const std::string log = readFile(kPostfixLog);
    std::size_t count = 0;
    for (std::size_t at = log.find("reload -- version"); at != std::string::npos;
         at = log.find("reload -- version", at + 1))
        ++count;
    return count;
}

// The bounce program of the tests that only look at how it is called: it
// records its arguments, one per line in brackets.
inline void installRecordingBounceProgram() {
    fs::create_directories(fs::path(kBounceProgram).parent_path());
    fs::remove(kBounceProgram);
    boxwarden::test::writeFile(kBounceProgram,
                               "#!/bin/sh\n{ echo \"$#\"; for a; do printf '[%s]\\n' \"$a\"; done; } >> " +
                                   kBounceCalls + "\ncat >/dev/null\n");
    chmod(kBounceProgram.c_str(), 0755);
}

// Starts the mail servers once for the binary, after the panel database.
class MailServers : public ::testing::Environment {
public:
    void SetUp() override {
        installRecordingBounceProgram();
        // What the installation provides: the handler store's info directory.
        fs::create_directories(cmdtest::kHandlers + "/info");
        const RunResult db = runProgram({BOXWARDEN_AUTHDB, cmdtest::kAuthDb});
        ASSERT_EQ(0, db.status) << db.err;
        const RunResult r = runProgram({kMailServers, "start", BOXWARDEN_DELIVER});
        ASSERT_EQ(0, r.status) << r.out << r.err;
        // Another transport than the shipped one (the pipe(8) fallback's pass).
        if (const char* transport = std::getenv("BOXWARDEN_E2E_TRANSPORT")) {
            ASSERT_EQ(0, runProgram({"/usr/sbin/postconf", "-e", std::string("virtual_transport=") + transport}).status);
            ASSERT_EQ(0, runProgram({"/usr/sbin/postfix", "reload"}, {{"LANG", "C"}}).status);
        }
    }
    void TearDown() override { runProgram({kMailServers, "stop"}); }
};


class MailFlow : public ::testing::Test {
protected:
    // password goes in KVO_PASSWORD, or in KVO_CRYPTED_PASSWORD when it is
    // a crypt(3) string ("$...").
    static RunResult run(const std::vector<std::string>& args, const std::string& password = "") {
        std::map<std::string, std::string> env = {{"KVO_PASSWORD", boxwarden::test::kUnset},
                                                  {"KVO_CRYPTED_PASSWORD", boxwarden::test::kUnset}};
        if (!password.empty()) env[password[0] == '$' ? "KVO_CRYPTED_PASSWORD" : "KVO_PASSWORD"] = password;
        return boxwarden::test::runBoxwarden(args, env);
    }
    static void ok(const std::vector<std::string>& args, const std::string& password = "") {
        const RunResult r = run(args, password);
        EXPECT_EQ(0, r.status) << args[0] << "\n" << r.out << r.err;
        EXPECT_EQ("", r.err) << args[0];
    }
    static void panel(const std::string& sql) { PanelDatabase::sql(sql); }

    static void addDomain(int id, const std::string& domain) {
        panel("INSERT INTO domains (id, name) VALUES (" + std::to_string(id) + ", '" + domain + "')");
        ok({"--add-domain", "--domain-name=" + domain});
    }
    static void addMailbox(int id, int domainId, const std::string& domain, const std::string& name,
                           const std::string& password) {
        panel("INSERT INTO mail (id, mail_name, dom_id) VALUES (" + std::to_string(id) + ", '" + name + "', " +
              std::to_string(domainId) + ")");
        ok({"--add-mailname", "--domain-name=" + domain, "--mailname=" + name});
        ok({"--add-mailbox", "--domain-name=" + domain, "--mailname=" + name}, password);
    }

    // Waits until the RCPT reply to `to` from an outside sender has this code.
    static void expectRcpt(int code, const std::string& to, const std::string& from = kOutsider) {
        int last = 0;
        EXPECT_TRUE(eventually([&] { return (last = rcptCode(from, to)) == code; }))
            << to << ": RCPT answered " << last << ", expected " << code;
    }

    // Sends one message with a subject of its own and expects it accepted.
    static void send(const std::string& to, const std::string& subject, const std::string& from = kOutsider) {
        const SmtpOutcome o = sendMail(Message{from, {to}, subject});
        EXPECT_EQ(250, o.data) << o.transcript;
    }

    // Whether a message with this subject is in the Maildir/new of a mail home.
    static bool landedIn(const std::string& domain, const std::string& name, const std::string& subject) {
        const fs::path dir = cmdtest::kMailnames + "/" + domain + "/" + name + "/Maildir/new";
        if (!fs::is_directory(dir)) return false;
        for (const auto& entry : fs::directory_iterator(dir))
            if (readFile(entry.path()).find("\nSubject: " + subject + "\n") != std::string::npos) return true;
        return false;
    }
    static void expectLanded(const std::string& domain, const std::string& name, const std::string& subject) {
        EXPECT_TRUE(eventually([&] { return landedIn(domain, name, subject); }))
            << "'" << subject << "' not in " << name << "@" << domain << "\n"
            << readFile(kPostfixLog);
    }
};

}  // namespace e2e::flow
