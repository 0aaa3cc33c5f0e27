// boxwarden-deliver as pipe(8) runs it: as popuser, sender and recipient as
// arguments, the message on standard input; the exit status and the status
// line pipe(8) reads, for each kind of .qmail. Forwards go to a recording
// sendmail here; tests/e2e sends them through the real one.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/sandbox_env.h"

namespace {

namespace fs = std::filesystem;
using boxwarden::test::RunResult;

const std::string kHome = "/var/qmail/mailnames/d.test/u";
const std::string kSendmailCalls = "/tmp/sendmail-calls";
const std::string kMessage = "From: s@o.test\nSubject: hi\n\nbody\n";

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class DeliverProgram : public ::testing::Test {
protected:
    void SetUp() override {
        pw_ = *getpwnam("popuser");
        fs::create_directories(kHome);
        for (const char* sub : {"/Maildir/tmp", "/Maildir/new", "/Maildir/cur"}) fs::create_directories(kHome + sub);
        ASSERT_EQ(0, chown("/var/qmail/mailnames/d.test", 0, pw_.pw_gid));
        chmod("/var/qmail/mailnames/d.test", 0750);
        for (const char* sub : {"", "/Maildir", "/Maildir/tmp", "/Maildir/new", "/Maildir/cur"}) {
            ASSERT_EQ(0, chown((kHome + sub).c_str(), pw_.pw_uid, pw_.pw_gid));
            chmod((kHome + sub).c_str(), 0700);
        }
    }
    // Another mail home of d.test, with its Maildir.
    void makeHome(const std::string& name) {
        const std::string home = "/var/qmail/mailnames/d.test/" + name;
        for (const char* sub : {"", "/Maildir", "/Maildir/tmp", "/Maildir/new", "/Maildir/cur"}) {
            fs::create_directories(home + sub);
            ASSERT_EQ(0, chown((home + sub).c_str(), pw_.pw_uid, pw_.pw_gid));
        }
    }
    static std::size_t landedIn(const std::string& name) {
        const fs::path dir = "/var/qmail/mailnames/d.test/" + name + "/Maildir/new";
        return fs::is_directory(dir) ? static_cast<std::size_t>(std::distance(fs::directory_iterator(dir),
                                                                               fs::directory_iterator()))
                                     : 0;
    }
    void qmail(const std::string& text, uid_t owner = static_cast<uid_t>(-1), mode_t mode = 0600) {
        const std::string path = kHome + "/.qmail";
        std::ofstream(path, std::ios::binary) << text;
        ASSERT_EQ(0, chown(path.c_str(), owner == static_cast<uid_t>(-1) ? pw_.pw_uid : owner, pw_.pw_gid));
        chmod(path.c_str(), mode);
    }
    RunResult deliver(const std::string& message = kMessage, const std::string& recipient = "u@d.test") {
        return boxwarden::test::runProgram({"/usr/bin/setpriv", "--reuid=" + std::to_string(pw_.pw_uid),
                                            "--regid=" + std::to_string(pw_.pw_gid), "--clear-groups",
                                            BOXWARDEN_DELIVER, "s@o.test", recipient},
                                           {}, message);
    }
    static std::size_t landed() {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(kHome + "/Maildir/new"),
                                                      fs::directory_iterator()));
    }
    struct passwd pw_ {};
};

// Each .qmail comes to pipe(8)'s exit status and the status text it reads.
TEST_F(DeliverProgram, OutcomesFollowTheQmailFile) {
    struct Case {
        std::string qmail;
        int status;
        std::string statusText;  // what the output begins with
        std::size_t landed;
    };
    const std::vector<Case> cases = {
        {"", 0, "", 1},  // an empty file: qmail's default, ./Maildir/
        {"| true\n| /usr/bin/deliverquota ./Maildir\n", 0, "", 1},
        {"| true\n", EX_UNAVAILABLE, "5.2.1 mailbox disabled", 0},
        {"# nothing\n", EX_UNAVAILABLE, "5.2.1 mailbox disabled", 0},
        {"|exit 100\n./Maildir/\n", EX_UNAVAILABLE, "5.3.0 command failed with status 100", 0},
        {"|exit 1\n./Maildir/\n", EX_TEMPFAIL, "4.3.0 command failed with status 1", 0},
        {"|exit 99\n./Maildir/\n", 0, "", 0},
        {"|echo said so; exit 77\n", EX_UNAVAILABLE, "5.3.0 command failed with status 77\nsaid so\n", 0},
        {"./Maildir/\n./mbox\n", EX_TEMPFAIL, "4.3.0 mbox delivery is not supported", 0},
        {"./Maildir/\n&x@y.test\n|exit 111\n", EX_TEMPFAIL, "4.3.0 command failed with status 111", 1},
    };
    for (const Case& c : cases) {
        fs::remove_all(kHome + "/Maildir/new");
        fs::create_directory(kHome + "/Maildir/new");
        chown((kHome + "/Maildir/new").c_str(), pw_.pw_uid, pw_.pw_gid);
        qmail(c.qmail);
        const RunResult r = deliver();
        EXPECT_EQ(c.status, r.status) << c.qmail << r.err;
        EXPECT_EQ(0u, r.err.find(c.statusText)) << c.qmail << r.err;
        EXPECT_EQ(c.landed, landed()) << c.qmail;
    }
    fs::remove(kHome + "/.qmail");
    const std::size_t before = landed();
    EXPECT_EQ(0, deliver().status);  // no file: ./Maildir/
    EXPECT_EQ(before + 1, landed());
}

// Forwards go out last, once, with the envelope sender and the Delivered-To
// line; a failing sendmail is a temporary failure.
TEST_F(DeliverProgram, ForwardsAfterEverythingElse) {
    boxwarden::test::ToolOverride sendmail(
        "/usr/sbin/sendmail", "{ echo \"$*\"; cat; echo ---; } >> " + kSendmailCalls + "; exit ${FAIL:-0}\n");
    fs::remove(kSendmailCalls);
    qmail("&x@y.test\n./Maildir/\n&z@w.test\n");
    const RunResult r = deliver();
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("-i -f s@o.test -- x@y.test z@w.test\nDelivered-To: u@d.test\n" + kMessage + "---\n",
              readAll(kSendmailCalls));
    EXPECT_EQ(1u, landed());

    fs::remove(kSendmailCalls);
    qmail("&x@y.test\n|exit 100\n");
    EXPECT_EQ(EX_UNAVAILABLE, deliver().status);
    EXPECT_FALSE(fs::exists(kSendmailCalls));
}

TEST_F(DeliverProgram, LoopIsBouncedAndNeverForwarded) {
    boxwarden::test::ToolOverride sendmail("/usr/sbin/sendmail", "touch " + kSendmailCalls + "\n");
    qmail("&x@y.test\n");
    const RunResult r = deliver("Received: x\nDELIVERED-TO:  U@D.test \nSubject: again\n\nbody\n");
    EXPECT_EQ(EX_UNAVAILABLE, r.status);
    EXPECT_EQ(0u, r.err.find("5.4.6 mail loop")) << r.err;
    EXPECT_FALSE(fs::exists(kSendmailCalls));
    // In the body it is no header line.
    EXPECT_EQ(0, deliver("Subject: quoted\n\nDelivered-To: u@d.test\n").status);
}

// Refusals: a temporary failure with its reason, nothing delivered.
TEST_F(DeliverProgram, RefusalsAreTemporaryAndChangeNothing) {
    const RunResult root = boxwarden::test::runProgram({BOXWARDEN_DELIVER, "s@o.test", "u@d.test"}, {}, kMessage);
    EXPECT_EQ(EX_TEMPFAIL, root.status);
    EXPECT_EQ(0u, root.err.find("4.3.0 refusing to run as root")) << root.err;
    for (const std::string rcpt : {"../u@d.test", "u@../d.test", "u", "u/x@d.test", "u@d.test/..", "nobody@d.test"}) {
        const RunResult r = deliver(kMessage, rcpt);
        EXPECT_EQ(EX_TEMPFAIL, r.status) << rcpt;
        EXPECT_EQ(0u, r.err.find("4.3.")) << rcpt << r.err;
    }
    qmail("./Maildir/\n", 0, 0644);
    EXPECT_NE(std::string::npos, deliver().err.find("not owned by popuser"));
    qmail("./Maildir/\n", static_cast<uid_t>(-1), 0602);
    EXPECT_NE(std::string::npos, deliver().err.find("writable by group or others"));
    EXPECT_EQ(0u, landed());
}

TEST_F(DeliverProgram, CommandsHaveATimeLimit) {
    fs::create_directories("/etc/kvo");
    std::ofstream("/etc/kvo/kvo.conf") << "BOXWARDEN_DELIVER_COMMAND_TIMEOUT 1\n";
    qmail("|sleep 30 & sleep 30\n");
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = deliver();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(EX_TEMPFAIL, r.status);
    EXPECT_EQ(0u, r.err.find("4.3.0 command timed out after 1s")) << r.err;
}

// Any spelling of an address reaches the one home of its mail name, made
// with capitals or not; several spellings on disk or a link are no home.
TEST_F(DeliverProgram, HomeIsFoundWhateverTheCase) {
    makeHome("John");
    makeHome("Twin");
    makeHome("TWIN");
    fs::create_directories("/tmp/elsewhere/Maildir/new");
    fs::create_directory_symlink("/tmp/elsewhere", "/var/qmail/mailnames/d.test/Linked");
    struct Case {
        std::string recipient;
        int status;
        std::string home;  // where it lands
    };
    const std::vector<Case> cases = {
        {"john@d.test", 0, "John"},          {"JOHN@d.test", 0, "John"}, {"John@d.test", 0, "John"},
        {"U@d.test", 0, "u"},                {"twin@d.test", EX_TEMPFAIL, ""},
        {"linked@d.test", EX_TEMPFAIL, ""},  {"Linked@d.test", EX_TEMPFAIL, ""},
    };
    for (const Case& c : cases) {
        const std::size_t before = c.home.empty() ? 0 : landedIn(c.home);
        const RunResult r = deliver(kMessage, c.recipient);
        EXPECT_EQ(c.status, r.status) << c.recipient << r.err;
        if (!c.home.empty()) {
            EXPECT_EQ(before + 1, landedIn(c.home)) << c.recipient;
        }
    }
    EXPECT_EQ(0u, landedIn("Twin") + landedIn("TWIN"));
    EXPECT_FALSE(fs::exists("/tmp/elsewhere/Maildir/new") &&
                 fs::directory_iterator("/tmp/elsewhere/Maildir/new") != fs::directory_iterator());
}

// With Postfix's recipient_delimiter, u+news@ is u's, and commands see the
// extension as qmail gives it.
TEST_F(DeliverProgram, ExtensionIsDeliveredToTheMailName) {
    const RunResult set = boxwarden::test::runProgram({"/usr/sbin/postconf", "-e", "recipient_delimiter=+"});
    ASSERT_EQ(0, set.status) << set.err;
    qmail("|echo \"$LOCAL|$EXT|$EXT2|$EXT3|$HOST2|$HOST4\" > env.out\n./Maildir/\n");
    const RunResult r = deliver(kMessage, "u+news-a-b@d.test");
    EXPECT_EQ(0, r.status) << r.err;
    ASSERT_EQ(1u, landed());
    EXPECT_EQ("u+news-a-b|news-a-b|a-b|b|d|d\n", readAll(kHome + "/env.out"));
    EXPECT_NE(std::string::npos, readAll(fs::directory_iterator(kHome + "/Maildir/new")->path())
                                     .find("Delivered-To: u+news-a-b@d.test\n"));
    EXPECT_EQ(EX_TEMPFAIL, deliver(kMessage, "nobody+news@d.test").status);
    EXPECT_EQ(EX_TEMPFAIL, deliver(kMessage, "+u@d.test").status);
    boxwarden::test::runProgram({"/usr/sbin/postconf", "-e", "recipient_delimiter="});
    EXPECT_EQ(EX_TEMPFAIL, deliver(kMessage, "u+news@d.test").status);
}

// Each command reads the whole message, read-only, from its start, with
// no descriptor of the delivery step; what it prints is kept short.
TEST_F(DeliverProgram, CommandsGetAReadOnlyViewAndNothingElse) {
    qmail("|cat >/dev/null\n"
          "|printf 'X-Planted: 1\\n' >&0; printf 'X-Planted: 1\\n' >/dev/stdin; true\n"
          "|for f in /proc/$PPID/fd/*; do (: > \"$f\") 2>/dev/null; done; true\n"
          "|cat > copy.out\n"
          "|ls /proc/self/fd > fds.out\n"
          "|head -c 10000000 /dev/zero | tr '\\0' x\n"
          "./Maildir/\n");
    const RunResult r = deliver();
    ASSERT_EQ(0, r.status) << r.err.substr(0, 200);
    EXPECT_LE(r.err.size(), 2000u);  // the output only, no status line when delivered
    ASSERT_EQ(1u, landed());
    const std::string stored = readAll(fs::directory_iterator(kHome + "/Maildir/new")->path());
    EXPECT_EQ("Return-Path: <s@o.test>\nDelivered-To: u@d.test\n" + kMessage, stored);
    EXPECT_EQ(stored, readAll(kHome + "/copy.out"));
    // 0, 1, 2 and the one ls opens on /proc/self/fd.
    EXPECT_EQ("0\n1\n2\n3\n", readAll(kHome + "/fds.out"));
}

// The LMTP front end runs the same delivery: each recipient's reply carries
// the code and reason the pipe front end gives, the stored message has LF
// line ends, and nothing goes to standard error (the client's connection
// under spawn(8)). As root it refuses before any command.
TEST_F(DeliverProgram, LmtpFrontEndRepliesPerRecipient) {
    makeHome("v");
    const std::string vQmail = "/var/qmail/mailnames/d.test/v/.qmail";
    std::ofstream(vQmail) << "|echo said so; exit 77\n";
    ASSERT_EQ(0, chown(vQmail.c_str(), pw_.pw_uid, pw_.pw_gid));
    chmod(vQmail.c_str(), 0600);
    const std::string session =
        "LHLO c.test\r\nMAIL FROM:<s@o.test>\r\nRCPT TO:<U@d.test>\r\nRCPT TO:<v@d.test>\r\n"
        "RCPT TO:<nobody@d.test>\r\nDATA\r\nSubject: hi\r\n\r\n..body\r\n.\r\nQUIT\r\n";
    const RunResult r = boxwarden::test::runProgram(
        {"/usr/bin/setpriv", "--reuid=" + std::to_string(pw_.pw_uid), "--regid=" + std::to_string(pw_.pw_gid),
         "--clear-groups", BOXWARDEN_DELIVER, "--lmtp"},
        {}, session);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_NE(std::string::npos,
              r.out.find("354 end the message with <CR><LF>.<CR><LF>\r\n250 2.0.0 delivered\r\n"
                         "550 5.3.0 command failed with status 77 said so\r\n"
                         "451 4.3.0 mail home /var/qmail/mailnames/d.test/nobody is not a directory\r\n221 "))
        << r.out;
    ASSERT_EQ(1u, landed());
    EXPECT_EQ("Return-Path: <s@o.test>\nDelivered-To: u@d.test\nSubject: hi\n\n.body\n",
              readAll(fs::directory_iterator(kHome + "/Maildir/new")->path()));

    const RunResult root = boxwarden::test::runProgram({BOXWARDEN_DELIVER, "--lmtp"}, {}, session);
    EXPECT_EQ(EX_TEMPFAIL, root.status);
    EXPECT_EQ("421 4.3.0 refusing to run as root\r\n", root.out);
    EXPECT_EQ(1u, landed());
}

}  // namespace
