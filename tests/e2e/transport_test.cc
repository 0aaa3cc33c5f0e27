// Mail for the mailboxes through boxwarden-deliver, Postfix's transport for
// them (config/postfix-master.cf): the .qmail and the quota that boxwarden
// writes decide where a message goes. Bounces go to a watching mailbox of
// the same domain, so their text can be read; each test has its own domain.
// This file links after mail_flow_test.cc, so its tests run after those,
// the first of which expects its own domain alone in the mail names
// directory.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/mail_flow.h"

namespace {

using namespace e2e::flow;

class LocalDelivery : public MailFlow {
protected:
    // A domain with the mailboxes names and "watch", which sends every test
    // message and so receives the bounces.
    static void world(int id, const std::string& domain, const std::vector<std::string>& names) {
        addDomain(id, domain);
        int mailId = id * 10;
        for (const std::string& name : names) addMailbox(mailId++, id, domain, name, name + "-pass");
        addMailbox(mailId, id, domain, "watch", "watch-pass");
        for (const std::string& name : names) expectRcpt(250, name + "@" + domain);
    }
    static std::string home(const std::string& domain, const std::string& name) {
        return cmdtest::kMailnames + "/" + domain + "/" + name;
    }
    // Every file in new/ of a mailbox whose text has needle.
    static std::vector<std::string> messagesWith(const std::string& domain, const std::string& name,
                                                 const std::string& needle) {
        std::vector<std::string> found;
        const fs::path dir = home(domain, name) + "/Maildir/new";
        if (!fs::is_directory(dir)) return found;
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string text = readFile(entry.path());
            if (text.find(needle) != std::string::npos) found.push_back(text);
        }
        return found;
    }
    // A bounce that reached the watching mailbox and names reason.
    static void expectBounce(const std::string& domain, const std::string& subject, const std::string& reason) {
        EXPECT_TRUE(eventually([&] {
            for (const std::string& text : messagesWith(domain, "watch", "Subject: " + subject + "\n"))
                if (text.find(reason) != std::string::npos) return true;
            return false;
        })) << "no bounce of '" << subject << "' naming '" << reason << "'\n" << readFile(kPostfixLog);
    }
    static void writeQmail(const std::string& domain, const std::string& name, const std::string& text,
                           mode_t mode = 0600) {
        const std::string path = home(domain, name) + "/.qmail";
        fs::remove(path);
        boxwarden::test::writeFile(path, text);
        const struct passwd* pw = getpwnam("popuser");
        ASSERT_NE(nullptr, pw);
        ASSERT_EQ(0, chown(path.c_str(), pw->pw_uid, pw->pw_gid));
        ASSERT_EQ(0, chmod(path.c_str(), mode));
    }
    // A bounce in the watching mailbox of the message with subject, its
    // whitespace (which the bounce's line wrapping moves) made single blanks.
    static std::string bounceText(const std::string& domain, const std::string& subject) {
        for (const std::string& text : messagesWith(domain, "watch", "Subject: " + subject + "\n"))
            if (text.find("Undelivered Mail") != std::string::npos)
                return std::regex_replace(text, std::regex("\\s+"), " ");
        return "";
    }
    static void postfixSetting(const std::string& setting) {
        ASSERT_EQ(0, runProgram({"/usr/sbin/postconf", "-e", setting}).status) << setting;
        ASSERT_EQ(0, runProgram({"/usr/sbin/postfix", "reload"}, {{"LANG", "C"}}).status);
    }
    // Whether Postfix's log has a deferral of mail for the domain.
    static bool deferredFor(const std::string& domain) {
        std::istringstream lines(readFile(kPostfixLog));
        for (std::string line; std::getline(lines, line);)
            if (line.find("@" + domain + ">") != std::string::npos && line.find("status=deferred") != std::string::npos)
                return true;
        return false;
    }
    // Whether Postfix's queue holds nothing for or from the domain.
    static bool queueClearOf(const std::string& domain) {
        return runProgram({"/usr/sbin/postqueue", "-p"}).out.find("@" + domain) == std::string::npos;
    }
};

// A mailbox that is on: the message lands with the lines qmail's local
// delivery adds, through the boxwarden transport; IMAP shows it, and the
// maildirsize and --get-mailbox-size count it.
TEST_F(LocalDelivery, MailboxOnDeliversAndCountsTheMessage) {
    world(20, "on.test", {"amy"});
    ok({"--set-mailbox-disk-quota", "--domain-name=on.test", "--mailname=amy", "--disk-quota=1000000"});
    const auto mailboxSize = [] {
        return std::stoll(run({"--get-mailbox-size", "--domain-name=on.test", "--mailname=amy"}).out);
    };
    const long long sizeBefore = mailboxSize();
    send("amy@on.test", "counted", "watch@on.test");
    expectLanded("on.test", "amy", "counted");
    const auto landed = messagesWith("on.test", "amy", "Subject: counted\n");
    ASSERT_EQ(1u, landed.size());
    EXPECT_EQ(0u, landed[0].find("Return-Path: <watch@on.test>\nDelivered-To: amy@on.test\n")) << landed[0];
    // relay=private/boxwarden[...] through LMTP, relay=boxwarden-pipe through the fallback.
    EXPECT_TRUE(std::regex_search(readFile(kPostfixLog), std::regex("to=<amy@on\\.test>, relay=[^,]*boxwarden")));

    Imap imap;
    ASSERT_TRUE(imap.login("amy@on.test", "amy-pass"));
    EXPECT_EQ("counted\n", imap.inboxSubjects());
    const std::string sizeFile = readFile(home("on.test", "amy") + "/Maildir/maildirsize");
    EXPECT_NE(std::string::npos, sizeFile.find(std::to_string(landed[0].size()) + " 1\n")) << sizeFile;
    EXPECT_EQ(sizeBefore + static_cast<long long>(landed[0].size()), mailboxSize());
}

// A redirect to a local mailbox puts a copy there and one in the mailbox; a
// redirect outside is queued to that address with the original sender. With
// the mailbox off, only the redirect gets the mail; with nothing left, the
// sender gets a bounce naming the disabled mailbox.
TEST_F(LocalDelivery, RedirectsAndTheMailboxSwitchedOff) {
    world(21, "fwd.test", {"ben", "cat"});
    ok({"--add-redirect", "--domain-name=fwd.test", "--mailname=ben", "--redirect-email=cat@fwd.test"});
    ok({"--add-redirect", "--domain-name=fwd.test", "--mailname=ben", "--redirect-email=far@elsewhere.test"});
    send("ben@fwd.test", "both", "watch@fwd.test");
    expectLanded("fwd.test", "ben", "both");
    expectLanded("fwd.test", "cat", "both");
    // The queue id of the forward to the outside address, and its sender.
    EXPECT_TRUE(eventually([] {
        const std::string log = readFile(kPostfixLog);
        const auto to = log.find("to=<far@elsewhere.test>");
        if (to == std::string::npos) return false;
        const auto lineStart = log.rfind('\n', to) + 1;
        const auto idEnd = log.find(": to=", lineStart);
        const auto idStart = log.rfind(' ', idEnd) + 1;
        return log.find(log.substr(idStart, idEnd - idStart) + ": from=<watch@fwd.test>") != std::string::npos;
    })) << readFile(kPostfixLog);

    // A bounce (the null sender) is forwarded with the null sender.
    send("ben@fwd.test", "a bounce", "");
    expectLanded("fwd.test", "cat", "a bounce");
    const auto forwarded = messagesWith("fwd.test", "cat", "Subject: a bounce\n");
    ASSERT_EQ(1u, forwarded.size());
    EXPECT_EQ(0u, forwarded[0].find("Return-Path: <>\nDelivered-To: cat@fwd.test\n")) << forwarded[0];
    EXPECT_NE(std::string::npos, forwarded[0].find("\nDelivered-To: ben@fwd.test\n")) << forwarded[0];

    ok({"--remove-mailbox", "--domain-name=fwd.test", "--mailname=ben"});
    send("ben@fwd.test", "redirect only", "watch@fwd.test");
    expectLanded("fwd.test", "cat", "redirect only");
    EXPECT_FALSE(landedIn("fwd.test", "ben", "redirect only"));

    ok({"--remove-redirect", "--domain-name=fwd.test", "--mailname=ben", "--redirect-email=cat@fwd.test"});
    ok({"--remove-redirect", "--domain-name=fwd.test", "--mailname=ben", "--redirect-email=far@elsewhere.test"});
    send("ben@fwd.test", "nowhere", "watch@fwd.test");
    expectBounce("fwd.test", "nowhere", "mailbox disabled");
    EXPECT_FALSE(landedIn("fwd.test", "ben", "nowhere"));
    EXPECT_FALSE(landedIn("fwd.test", "cat", "nowhere"));
}

// A quota below the usage bounces the next message as "mailbox full" and
// nothing lands; a raised quota lets mail in again.
TEST_F(LocalDelivery, QuotaBoundsTheMailbox) {
    world(22, "quota.test", {"dan"});
    send("dan@quota.test", "first", "watch@quota.test");
    expectLanded("quota.test", "dan", "first");
    ok({"--set-mailbox-disk-quota", "--domain-name=quota.test", "--mailname=dan", "--disk-quota=100"});
    send("dan@quota.test", "over", "watch@quota.test");
    expectBounce("quota.test", "over", "mailbox full");
    EXPECT_NE(std::string::npos, readFile(kPostfixLog).find("dsn=5.2.2"));
    EXPECT_FALSE(landedIn("quota.test", "dan", "over"));

    ok({"--set-mailbox-disk-quota", "--domain-name=quota.test", "--mailname=dan", "--disk-quota=1000000"});
    send("dan@quota.test", "room again", "watch@quota.test");
    expectLanded("quota.test", "dan", "room again");
}

// Two mail names redirecting to each other: the message comes back to the
// first with its Delivered-To line, bounces once as a loop, and nothing is
// left in the queue.
TEST_F(LocalDelivery, RedirectLoopBouncesOnce) {
    world(23, "loop.test", {"eve", "fay"});
    for (const auto& [from, to] : {std::pair{"eve", "fay"}, std::pair{"fay", "eve"}}) {
        ok({"--remove-mailbox", "--domain-name=loop.test", std::string("--mailname=") + from});
        ok({"--add-redirect", "--domain-name=loop.test", std::string("--mailname=") + from,
            std::string("--redirect-email=") + to + "@loop.test"});
    }
    send("eve@loop.test", "round and round", "watch@loop.test");
    expectBounce("loop.test", "round and round", "mail loop");
    EXPECT_TRUE(eventually([] { return queueClearOf("loop.test"); })) << runProgram({"/usr/sbin/postqueue", "-p"}).out;
    EXPECT_EQ(1u, messagesWith("loop.test", "watch", "Subject: round and round\n").size());
}

// A command line runs once in the mail home with the message (and the added
// lines) on its input and qmail's environment.
TEST_F(LocalDelivery, CommandLineRunsWithMessageAndEnvironment) {
    world(24, "cmd.test", {"gus"});
    const std::string record = "/tmp/record-gus";
    fs::remove_all(record);
    fs::create_directory(record);
    chmod(record.c_str(), 0777);
    writeQmail("cmd.test", "gus",
               "| true\n|cat > " + record + "/stdin; env > " + record + "/env; pwd >> " + record + "/runs\n");
    send("gus@cmd.test", "to a program", "watch@cmd.test");
    ASSERT_TRUE(eventually([&] { return fs::exists(record + "/runs"); })) << readFile(kPostfixLog);
    EXPECT_TRUE(eventually([] { return queueClearOf("cmd.test"); }));
    EXPECT_EQ(home("cmd.test", "gus") + "\n", readFile(record + "/runs"));
    const std::string input = readFile(record + "/stdin");
    EXPECT_EQ(0u, input.find("Return-Path: <watch@cmd.test>\nDelivered-To: gus@cmd.test\n")) << input;
    EXPECT_NE(std::string::npos, input.find("Subject: to a program\n"));
    const std::string env = readFile(record + "/env");
    for (const std::string& line : std::vector<std::string>{"SENDER=watch@cmd.test", "NEWSENDER=watch@cmd.test", "RECIPIENT=gus@cmd.test", "USER=popuser",
          "HOME=" + home("cmd.test", "gus"), "HOST=cmd.test", "LOCAL=gus",
          "DTLINE=Delivered-To: gus@cmd.test", "RPLINE=Return-Path: <watch@cmd.test>", "UFLINE=From watch@cmd.test "})
        EXPECT_NE(std::string::npos, ("\n" + env).find("\n" + line)) << line << "\n" << env;
    EXPECT_FALSE(landedIn("cmd.test", "gus", "to a program"));
}

// A .qmail that is a link, group-writable, or holds an unterminated,
// overlong or binary line defers the message: nothing lands, nothing
// bounces, and once the file is sound again the queued message lands.
TEST_F(LocalDelivery, HostileQmailFilesLoseNothing) {
    world(25, "hostile.test", {"hal"});
    const std::string good = "| true\n| /usr/bin/deliverquota ./Maildir\n";
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* reason;
    };
    const std::string qmail = home("hostile.test", "hal") + "/.qmail";
    const std::vector<Case> cases = {
        {"link",
         [&] {
             writeQmail("hostile.test", "hal", good);
             fs::rename(qmail, home("hostile.test", "hal") + "/real-qmail");
             fs::create_symlink("real-qmail", qmail);
         },
         "symbolic link"},
        {"group-writable", [&] { writeQmail("hostile.test", "hal", good, 0620); }, "writable by group"},
        {"unterminated", [&] { writeQmail("hostile.test", "hal", "| true\n./Maildir/"); }, "no newline"},
        {"overlong", [&] { writeQmail("hostile.test", "hal", "&" + std::string(2000, 'a') + "@x.test\n"); },
         "longer than"},
        {"binary", [&] { writeQmail("hostile.test", "hal", std::string("./Mail\0dir/\n", 12)); },
         "control character"},
    };
    for (const Case& c : cases) {
        const std::string subject = std::string("hostile ") + c.name;
        c.plant();
        send("hal@hostile.test", subject, "watch@hostile.test");
        EXPECT_TRUE(eventually([&] {
            return readFile(kPostfixLog).find(c.reason) != std::string::npos;
        })) << c.name << "\n" << readFile(kPostfixLog);
        EXPECT_FALSE(landedIn("hostile.test", "hal", subject)) << c.name;
        fs::remove(qmail);
        fs::remove(home("hostile.test", "hal") + "/real-qmail");
        writeQmail("hostile.test", "hal", good);
        runProgram({"/usr/sbin/postqueue", "-f"});
        expectLanded("hostile.test", "hal", subject);
        EXPECT_TRUE(messagesWith("hostile.test", "watch", "Subject: " + subject + "\n").empty()) << c.name;
    }
}

// A mail name made with capitals keeps its home's name, and mail to any
// spelling lands there: after it is made, after a rename to another such
// name, and beside a redirect.
TEST_F(LocalDelivery, CapitalsReachTheHomeAsMade) {
    world(26, "caps.test", {"John"});
    ASSERT_TRUE(fs::is_directory(home("caps.test", "John")));
    for (const std::string to : {"john@caps.test", "JOHN@caps.test"}) {
        send(to, "to " + to, "watch@caps.test");
        expectLanded("caps.test", "John", "to " + to);
    }
    panel("UPDATE mail SET mail_name = 'JohnDoe' WHERE id = 260");
    ok({"--rename-mailname", "--domain-name=caps.test", "--old-mailname=John", "--new-mailname=JohnDoe"},
       "John-pass");
    expectRcpt(250, "johndoe@caps.test");
    send("JOHNDOE@caps.test", "renamed", "watch@caps.test");
    expectLanded("caps.test", "JohnDoe", "renamed");

    ok({"--add-redirect", "--domain-name=caps.test", "--mailname=JohnDoe", "--redirect-email=watch@caps.test"});
    send("johndoe@caps.test", "redirected", "someone@caps.test");
    expectLanded("caps.test", "JohnDoe", "redirected");
    expectLanded("caps.test", "watch", "redirected");
    EXPECT_FALSE(deferredFor("caps.test")) << readFile(kPostfixLog);
}

// With recipient_delimiter = + (Debian's default), alice+news@ lands in
// alice's mailbox at once, never deferred.
TEST_F(LocalDelivery, AddressExtensionReachesTheMailName) {
    world(27, "ext.test", {"alice"});
    postfixSetting("recipient_delimiter=+");
    send("alice+news@ext.test", "extended", "watch@ext.test");
    expectLanded("ext.test", "alice", "extended");
    EXPECT_FALSE(deferredFor("ext.test")) << readFile(kPostfixLog);
    postfixSetting("recipient_delimiter=");
}

// A command that exits 112, one of qmail-command(8)'s hard errors, bounces
// the message at once.
TEST_F(LocalDelivery, HardCommandErrorBouncesAtOnce) {
    world(28, "hard.test", {"ivy"});
    writeQmail("hard.test", "ivy", "|exit 112\n./Maildir/\n");
    send("ivy@hard.test", "hard error", "watch@hard.test");
    expectBounce("hard.test", "hard error", "command failed with status 112");
    EXPECT_FALSE(landedIn("hard.test", "ivy", "hard error"));
}

// The bounce program the package installs returns the message to its
// sender with the panel's text as the reason.
TEST_F(LocalDelivery, BounceQuotesThePanelsText) {
    world(29, "gone.example", {});
    const std::string phrase = "This shop has moved: write to \"sales\" at new.example, $HOME & `id` stay as they are";
    ok({"--set-bounce", "--domain-name=gone.example", "--phrase=" + phrase});
    fs::copy_file(BOXWARDEN_BOUNCEMESSAGE, kBounceProgram, fs::copy_options::overwrite_existing);
    send("nobody@gone.example", "to nobody", "watch@gone.example");
    std::string text;
    EXPECT_TRUE(eventually([&] { return !(text = bounceText("gone.example", "to nobody")).empty(); }))
        << readFile(kPostfixLog);
    EXPECT_NE(std::string::npos, text.find(phrase)) << text;
    EXPECT_NE(std::string::npos, text.find("5.1.1")) << text;
    EXPECT_TRUE(eventually([] { return queueClearOf("gone.example"); }));
    installRecordingBounceProgram();
}

// --add-domain never stalls mail: 20 runs while 200 messages flow, with
// Postfix's default service_throttle_time (60 s); every message lands within
// 10 s of its sending and none is deferred.
TEST_F(LocalDelivery, MailFlowsWhileDomainsAreAdded) {
    ASSERT_EQ("60s\n", runProgram({"/usr/sbin/postconf", "-h", "service_throttle_time"}).out);
    world(30, "flow.test", {"flo"});
    std::atomic<bool> done{false};
    std::thread adder([&] {
        for (int i = 0; i < 20 && !done; ++i) {
            addDomain(300 + i, "added" + std::to_string(i) + ".test");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    std::vector<std::chrono::system_clock::time_point> sent;
    for (int i = 0; i < 200; ++i) {
        sent.push_back(std::chrono::system_clock::now());
        send("flo@flow.test", "flow " + std::to_string(i), "watch@flow.test");
    }
    done = true;
    adder.join();
    for (int i = 0; i < 200; ++i) {
        const std::string subject = "flow " + std::to_string(i);
        EXPECT_TRUE(eventually([&] { return landedIn("flow.test", "flo", subject); }, 60)) << subject;
    }
    // Each file's name starts with the second it was delivered in.
    const fs::path dir = home("flow.test", "flo") + "/Maildir/new";
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string text = readFile(entry.path());
        const auto at = text.find("\nSubject: flow ");
        if (at == std::string::npos) continue;
        const int i = std::stoi(text.substr(at + 15));
        const long long delivered = std::stoll(entry.path().filename().string());
        const long long sentAt = std::chrono::duration_cast<std::chrono::seconds>(sent[i].time_since_epoch()).count();
        EXPECT_LE(delivered - sentAt, 10) << "flow " << i;
    }
    const std::string log = readFile(kPostfixLog);
    // A daemon killed before it served would make master throttle its
    // service; none is killed.
    EXPECT_EQ(std::string::npos, log.find("throttling")) << log;
    EXPECT_EQ(std::string::npos, log.find("killed by signal")) << log;
    EXPECT_FALSE(deferredFor("flow.test")) << log;
}

}  // namespace
