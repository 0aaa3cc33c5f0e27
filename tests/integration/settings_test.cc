// Server-wide settings commands on the sandbox's main.cf through the real
// postconf and postmap; the Postfix init script is covered by a recorder so
// every reload shows, and Courier's by a recording stand-in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../postfix/postmap_fixture.h"
#include "support/sandbox_env.h"

namespace {

namespace fs = std::filesystem;
using boxwarden::test::dumpTable;
using boxwarden::test::readFile;
using boxwarden::test::RunResult;
using boxwarden::test::runBoxwarden;
using boxwarden::test::runProgram;
using boxwarden::test::ToolOverride;
using boxwarden::test::writeFile;

const std::string kRcCalls = "/tmp/rc-calls";
const std::string kCourierCalls = "/tmp/courier-calls";
const std::string kCourierScript = "/etc/init.d/courier-imap";
const std::string kCourierDir = "/etc/courier-imap";
const char* const kCourierFiles[] = {"imapd", "imapd-ssl", "pop3d", "pop3d-ssl"};
const std::string kNoRelay = "/var/spool/postfix/tavro/no_relay.re";
const std::string kPoplock = "/var/spool/postfix/tavro/poplock";
// The client check in the restriction lists that --set-mail-params writes. It names the no_relay
// pcre table.
const std::string kClientAccess = "check_client_access pcre:" + kNoRelay;

// postconf -h prints the bare value. Only its first line is kept, and a failed run is recorded but
// still returns text.
std::string postconf(const std::string& name) {
    RunResult r = runProgram({"/usr/sbin/postconf", "-h", name});
    EXPECT_EQ(0, r.status) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

// postconf -e rewrites main.cf. The ASSERT here only returns from this helper, not from the test.
void setParameter(const std::string& name, const std::string& value) {
    ASSERT_EQ(0, runProgram({"/usr/sbin/postconf", "-e", name + "=" + value}).status);
}

class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        // Replaces the Postfix init script with one that appends its arguments to kRcCalls.
        // Reloads are recorded and no real Postfix is run.
        rc_ = std::make_unique<ToolOverride>("/etc/init.d/postfix", "echo \"$*\" >> " + kRcCalls);
        setCourierScript(0);
        fs::create_directories(kCourierDir);
        // Each test starts with all four Courier files holding only "ADDRESS=0".
        for (const char* f : kCourierFiles) writeFile(kCourierDir + "/" + f, "ADDRESS=0\n");
    }
    void TearDown() override { rc_.reset(); }

    // The exit status the Courier script returns on every run until it is set again.
    static void setCourierScript(int status) {
        writeFile(kCourierScript, "#!/bin/sh\necho \"$*\" >> " + kCourierCalls + "\nexit " + std::to_string(status) + "\n");
        fs::permissions(kCourierScript, fs::perms(0755));
    }
    // No record file means no call to the init script: "".
    static std::string reloads() { return fs::exists(kRcCalls) ? readFile(kRcCalls) : ""; }
    // Reads only imapd. Checks that need all four files loop over kCourierFiles.
    static std::string courierFile() { return readFile(kCourierDir + "/imapd"); }

    std::unique_ptr<ToolOverride> rc_;
};

const std::string kPolicy1 = "check_policy_service unix:private/policy";
const std::string kPolicy2 = "check_policy_service inet:127.0.0.1:10023";

TEST_F(Settings, RelayModesKeepPolicyServices) {
    const struct {
        std::vector<std::string> args;
        std::string restrictions;
        std::string sasl;       // "" : left as it was ("marker")
        bool poplock;
        std::string courier;
    } cases[] = {
        {{},
         "permit_mynetworks, " + kClientAccess + ", reject_unauth_destination",
         "no", false, "ADDRESS=0\n"},
        {{"--smtpauth"},
         "permit_mynetworks, " + kClientAccess + ", permit_sasl_authenticated, reject_unauth_destination",
         "yes", false, "ADDRESS=0\n"},
        {{"--smtpauth", "--popauth", "--poplock-time=300"},
         "permit_mynetworks, " + kClientAccess + ", permit_sasl_authenticated, reject_unauth_destination",
         "yes", true, "ADDRESS=0\nPOPAUTH=1\nPOPLOCK_TIME=300\n"},
        {{"--popauth"},
         "permit_mynetworks, " + kClientAccess + ", reject_unauth_destination",
         "no", true, "ADDRESS=0\nPOPAUTH=1\n"},
        {{"--relayclient", "--smtpauth", "--popauth"},
         "permit, " + kClientAccess + ", reject",
         "", true, "ADDRESS=0\nRELAYCLIENT=\nPOPAUTH=1\n"},
    };
    for (const auto& c : cases) {
        std::string what;
        for (const auto& a : c.args) what += a + " ";
        // Mixes the two policy services with other entries. The expected value keeps only the
        // policy services, in their order, after the mode's own list; custom_check and
        // permit_sasl_authenticated are dropped.
        setParameter("smtpd_recipient_restrictions", "permit_sasl_authenticated, " + kPolicy1 +
                                                         ",custom_check, reject_unauth_destination, " + kPolicy2);
        // "marker" shows which modes leave smtpd_sasl_auth_enable alone.
        setParameter("smtpd_sasl_auth_enable", "marker");
        // Starts each case with the poplock table listed, so modes without --popauth show it being
        // taken out.
        setParameter("mynetworks", "127.0.0.0/8, hash:" + kPoplock);
        for (const char* f : kCourierFiles) writeFile(kCourierDir + "/" + f, "ADDRESS=0\n");
        // Cleared per case, so each run must account for exactly one reload.
        fs::remove(kRcCalls);

        std::vector<std::string> args{"--set-mail-params"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = runBoxwarden(args);
        ASSERT_EQ(0, r.status) << what << r.err;
        EXPECT_EQ(c.restrictions + ", " + kPolicy1 + ", " + kPolicy2, postconf("smtpd_recipient_restrictions"))
            << what;
        EXPECT_EQ(c.sasl.empty() ? "marker" : c.sasl, postconf("smtpd_sasl_auth_enable")) << what;
        EXPECT_EQ(c.poplock ? "127.0.0.0/8, hash:" + kPoplock : "127.0.0.0/8", postconf("mynetworks")) << what;
        // Lines are appended in a fixed order, RELAYCLIENT= before POPAUTH=1 before POPLOCK_TIME,
        // and all four files get the same text.
        for (const char* f : kCourierFiles) EXPECT_EQ(c.courier, readFile(kCourierDir + "/" + f)) << what << f;
        EXPECT_EQ("reload\n", reloads()) << what;
    }
    // Courier was restarted once per run.
    EXPECT_EQ("restart\nrestart\nrestart\nrestart\nrestart\n", readFile(kCourierCalls));
}

TEST_F(Settings, PoplockTimeLeftRemovedOrSet) {
    const struct {
        std::vector<std::string> args;
        std::string after;
    } cases[] = {
        {{}, "POPLOCK_TIME=60\n"},
        {{"--poplock-time=-5"}, "POPLOCK_TIME=60\n"},
        {{"--poplock-time=0"}, ""},
        {{"--poplock-time=300"}, "POPLOCK_TIME=300\n"},
    };
    for (const auto& c : cases) {
        for (const char* f : kCourierFiles) writeFile(kCourierDir + "/" + f, "POPLOCK_TIME=60\n");
        std::vector<std::string> args{"--set-mail-params"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = runBoxwarden(args);
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(c.after, courierFile()) << (c.args.empty() ? "" : c.args[0]);
    }
}

// A value that is no short is refused before anything changes; the one with
// a non-digit before seven digits also takes Boost's conversion through its
// int overflow, which the sanitizer build must not stop on.
TEST_F(Settings, PoplockTimeNotAShortIsRefused) {
    // 40000 and -40000 fall outside a short's -32768..32767, and "5s" is not a number. Each exits
    // 1, names the option in err and leaves the Courier files alone.
    for (const std::string value : {"40000", "-40000", "!0000000", "5s"}) {
        for (const char* f : kCourierFiles) writeFile(kCourierDir + "/" + f, "POPLOCK_TIME=60\n");
        RunResult r = runBoxwarden({"--set-mail-params", "--popauth", "--poplock-time=" + value});
        EXPECT_EQ(1, r.status) << value << ": " << r.err;
        EXPECT_NE(std::string::npos, r.err.find("--poplock-time")) << value << ": " << r.err;
        EXPECT_EQ("POPLOCK_TIME=60\n", courierFile()) << value;
    }
}

// A table named in the restrictions but missing makes smtpd answer 451 to
// every recipient: both tables appear before they are named, and existing
// ones are never touched.
TEST_F(Settings, NamedTablesAreCreatedButNeverReplaced) {
    ASSERT_FALSE(fs::exists(kNoRelay));
    // --popauth alone creates an empty no_relay file and an empty hash table (poplock.db).
    ASSERT_EQ(0, runBoxwarden({"--set-mail-params", "--popauth"}).status);
    EXPECT_EQ("", readFile(kNoRelay));
    EXPECT_TRUE(fs::exists(kPoplock + ".db"));
    EXPECT_TRUE(dumpTable("hash:" + kPoplock).empty());

    writeFile(kNoRelay, "/^10\\./ REJECT\n");
    // Filled tables must survive later runs, including ones with other flags, unchanged.
    boxwarden::test::makeTable(kPoplock, "10.1.1.1 OK\n");
    ASSERT_EQ(0, runBoxwarden({"--set-mail-params", "--popauth", "--smtpauth"}).status);
    ASSERT_EQ(0, runBoxwarden({"--set-mail-params", "--relayclient"}).status);
    EXPECT_EQ("/^10\\./ REJECT\n", readFile(kNoRelay));
    EXPECT_EQ((std::map<std::string, std::string>{{"10.1.1.1", "OK"}}), dumpTable("hash:" + kPoplock));
}

TEST_F(Settings, SetMailParamsRefusalsChangeNothing) {
    setParameter("smtpd_recipient_restrictions", "reject");
    // --shortnames is refused with this exact message.
    RunResult r = runBoxwarden({"--set-mail-params", "--shortnames"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Fatal error: tavro::NotSupportedError(short account-format is not supported for Postfix isn't "
              "supported)\n",
              r.err);
    // Courier's restart failing stops the command before main.cf.
    setCourierScript(1);
    r = runBoxwarden({"--set-mail-params", "--relayclient"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("reject", postconf("smtpd_recipient_restrictions"));
    // Neither refusal reloaded Postfix.
    EXPECT_EQ("", reloads());
}

TEST_F(Settings, MapsZones) {
    const std::string others = "permit_sasl_authenticated, check_client_access hash:/etc/postfix/access";
    const struct {
        std::vector<std::string> args;
        std::string value;
    } cases[] = {
        {{"--maps-zones=zen.example.org,bl.example.net"},
         others + ", reject_rbl_client zen.example.org, reject_rbl_client bl.example.net"},
        {{"--maps-zones=zen.example.org", "--maps-zones=bl.example.net"},
         others + ", reject_rbl_client zen.example.org, reject_rbl_client bl.example.net"},
        {{"--maps-zones= zen.example.org,, \tbl.example.net,"},
         others + ", reject_rbl_client zen.example.org, reject_rbl_client bl.example.net"},
        {{"--maps-zones=,"}, others},
        {{}, others},
    };
    for (const auto& c : cases) {
        // The old list has two RBL entries and an empty element. Every reject_rbl_client entry and
        // every empty element is removed, and the rest keeps its order.
        setParameter("smtpd_client_restrictions",
                     "reject_rbl_client old.example, permit_sasl_authenticated,,reject_rbl_client other.example, "
                     "check_client_access hash:/etc/postfix/access");
        fs::remove(kRcCalls);
        std::vector<std::string> args{"--set-maps-protection"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = runBoxwarden(args);
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(c.value, postconf("smtpd_client_restrictions"));
        // A reload follows each run, including the one that only removes old zones.
        EXPECT_EQ("reload\n", reloads());
    }
}

TEST_F(Settings, MapsZonesMustBeHostNames) {
    setParameter("smtpd_client_restrictions", "reject_rbl_client old.example");
    for (const std::string zone : {"zen.example.org=127.0.0.2", "a.example\npermit", "-x.example", "a/b"}) {
        // One bad zone refuses the whole list although ok.example is valid. main.cf keeps its old
        // value and nothing is reloaded.
        RunResult r = runBoxwarden({"--set-maps-protection", "--maps-zones=ok.example," + zone});
        EXPECT_EQ(1, r.status) << zone;
        // The error quotes the zone only up to a newline, and err is a single line, so the newline
        // never reaches the output.
        EXPECT_EQ(0u, r.err.find("Error: invalid RBL zone '" + zone.substr(0, zone.find('\n')))) << r.err;
        EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << "one line";
        EXPECT_EQ("reject_rbl_client old.example", postconf("smtpd_client_restrictions"));
    }
    EXPECT_EQ("", reloads());
}

TEST_F(Settings, Whitelist) {
    setParameter("mynetworks", "127.0.0.0/8, 10.0.0.0/8");
    const struct {
        const char* command;
        const char* address;
        const char* mask;
        std::string after;
    } steps[] = {
        {"--add-whitelist", "192.168.1.0", "24", "127.0.0.0/8, 10.0.0.0/8, 192.168.1.0/24"},
        {"--add-whitelist", "192.168.1.0", "24", "127.0.0.0/8, 10.0.0.0/8, 192.168.1.0/24"},
        {"--add-whitelist", "2001:db8::", "32", "127.0.0.0/8, 10.0.0.0/8, 192.168.1.0/24, [2001:db8::]/32"},
        {"--remove-whitelist", "10.0.0.0", "8", "127.0.0.0/8, 192.168.1.0/24, [2001:db8::]/32"},
        {"--remove-whitelist", "2001:db8::", "32", "127.0.0.0/8, 192.168.1.0/24"},
        {"--remove-whitelist", "127.0.0.0", "8", "127.0.0.0/8, 192.168.1.0/24"},
    };
    for (const auto& s : steps) {
        fs::remove(kRcCalls);
        RunResult r = runBoxwarden({s.command, std::string("--ip-address=") + s.address, std::string("--netmask=") + s.mask});
        ASSERT_EQ(0, r.status) << s.command << " " << s.address << r.err;
        EXPECT_EQ(s.after, postconf("mynetworks")) << s.command << " " << s.address;
        EXPECT_EQ("reload\n", reloads()) << s.command << " " << s.address;  // also when nothing was removed
    }
    // Loopback in any spelling stays.
    setParameter("mynetworks", "[::1]/128, 127.0.0.1/32");
    ASSERT_EQ(0, runBoxwarden({"--remove-whitelist", "--ip-address=::1", "--netmask=128"}).status);
    ASSERT_EQ(0, runBoxwarden({"--remove-whitelist", "--ip-address=127.0.0.1", "--netmask=32"}).status);
    EXPECT_EQ("[::1]/128, 127.0.0.1/32", postconf("mynetworks"));
}

TEST_F(Settings, WhitelistRefusesWhatIsNoNetwork) {
    setParameter("mynetworks", "127.0.0.0/8");
    const struct {
        std::string address, mask, error;
    } cases[] = {
        {"10.0.0.0/8", "8", "Error: invalid IP address '10.0.0.0/8'\n"},
        {"mail.example.com", "32", "Error: invalid IP address 'mail.example.com'\n"},
        {"10.0.0.0,0.0.0.0", "0", "Error: invalid IP address '10.0.0.0,0.0.0.0'\n"},
        {"[::1]", "128", "Error: invalid IP address '[::1]'\n"},
        {"10.0.0.0", "33", "Error: invalid netmask 33 for 10.0.0.0\n"},
    };
    for (const auto& c : cases) {
        for (const char* command : {"--add-whitelist", "--remove-whitelist"}) {
            RunResult r = runBoxwarden({command, "--ip-address=" + c.address, "--netmask=" + c.mask});
            EXPECT_EQ(1, r.status) << command << " " << c.address;
            EXPECT_EQ(c.error, r.err) << command;
        }
    }
    // An embedded newline is refused too. Across all refusals mynetworks is unchanged and nothing
    // was reloaded.
    RunResult r = runBoxwarden({"--add-whitelist", "--ip-address=10.0.0.0\n0.0.0.0", "--netmask=0"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("127.0.0.0/8", postconf("mynetworks"));
    EXPECT_EQ("", reloads());
}

TEST_F(Settings, BadMailFrom) {
    ASSERT_EQ(0, runBoxwarden({"--add-badmailfrom", "--domain-name=Spam.Example"}).status);
    ASSERT_EQ(0, runBoxwarden({"--add-badmailfrom", "--domain-name=b\xc3\xbc" "cher.example"}).status);
    const std::string table = "hash:/var/spool/postfix/tavro/blacklists";
    // Names are stored lowercased and in their IDNA ASCII form, each with REJECT.
    EXPECT_EQ((std::map<std::string, std::string>{{"spam.example", "REJECT"}, {"xn--bcher-kva.example", "REJECT"}}),
              dumpTable(table));
    ASSERT_EQ(0, runBoxwarden({"--remove-badmailfrom", "--domain-name=spam.example"}).status);
    // Removing a name that is not in the table still succeeds.
    ASSERT_EQ(0, runBoxwarden({"--remove-badmailfrom", "--domain-name=never.example"}).status);
    EXPECT_EQ((std::map<std::string, std::string>{{"xn--bcher-kva.example", "REJECT"}}), dumpTable(table));
    // A leading hyphen and an underscore are refused, and the table keeps its one entry.
    for (const char* bad : {"--domain-name=-x.example", "--domain-name=under_score.example"}) {
        RunResult r = runBoxwarden({"--add-badmailfrom", bad});
        EXPECT_EQ(1, r.status) << bad;
        EXPECT_EQ(0u, r.err.find("Error: invalid domain name '")) << r.err;
    }
    EXPECT_EQ(1u, dumpTable(table).size());
    EXPECT_EQ("", reloads());  // the table store rebuilt the table itself
}

TEST_F(Settings, LetterSize) {
    setParameter("mailbox_size_limit", "51200000");
    setParameter("message_size_limit", "10240000");
    RunResult r = runBoxwarden({"--get-max-letter-size"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("10240000\n", r.out);
    r = runBoxwarden({"--get-mailbox-size-limit"});
    EXPECT_EQ("51200000\n", r.out);

    ASSERT_EQ(0, runBoxwarden({"--set-max-letter-size", "--size=2048"}).status);
    EXPECT_EQ("2048", postconf("message_size_limit"));
    EXPECT_EQ("reload\n", reloads());
    // Unlimited letters are as large as the mailbox may grow.
    ASSERT_EQ(0, runBoxwarden({"--set-max-letter-size", "--size=0"}).status);
    // Size 0 is stored as the current mailbox_size_limit value.
    EXPECT_EQ("51200000", postconf("message_size_limit"));

    r = runBoxwarden({"--set-max-letter-size", "--size=-1"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Error: invalid letter size -1\n", r.err);
    EXPECT_EQ("51200000", postconf("message_size_limit"));

    setParameter("message_size_limit", "lots");
    r = runBoxwarden({"--get-max-letter-size"});
    EXPECT_EQ(1, r.status);
    // out must be empty or start with "Fatal error". If it has none, find gives npos and all of
    // out must be "".
    EXPECT_EQ("", r.out.substr(0, r.out.find("Fatal error")));
    EXPECT_NE(std::string::npos, r.err.find("bad_lexical_cast")) << r.err;
}

TEST_F(Settings, AccountsFormat) {
    for (const char* f : kCourierFiles) writeFile(kCourierDir + "/" + f, "SHORTNAMES=1\nADDRESS=0\n");
    // "both" is refused before any Courier file changes.
    RunResult r = runBoxwarden({"--set-accounts-format", "--account-format=both"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Fatal error: tavro::NotSupportedError(short account-format is not supported for Postfix isn't "
              "supported)\n",
              r.err);
    EXPECT_EQ("SHORTNAMES=1\nADDRESS=0\n", courierFile());
    ASSERT_EQ(0, runBoxwarden({"--set-accounts-format", "--account-format=compound"}).status);
    // compound removes SHORTNAMES from all four files, and Courier is restarted once.
    for (const char* f : kCourierFiles) EXPECT_EQ("ADDRESS=0\n", readFile(kCourierDir + "/" + f)) << f;
    EXPECT_EQ("restart\n", readFile(kCourierCalls));
    setCourierScript(3);
    // A failing Courier restart makes the command fail with status 1.
    EXPECT_EQ(1, runBoxwarden({"--set-accounts-format", "--account-format=compound"}).status);
}

TEST_F(Settings, UpdateSpf) {
    ASSERT_EQ(0, runBoxwarden({"--update-spf", "--spf-rules=include:spf.example.test"}).status);
    // Only spfrules is written, holding the rules text as given.
    EXPECT_EQ((std::set<std::string>{"spfrules"}), boxwarden::test::dirEntries("/etc/kvo-spf"));
    EXPECT_EQ("include:spf.example.test", readFile("/etc/kvo-spf/spfrules"));
    // A newline in --spf-exp refuses the run, and --spf-guess gets no file of its own.
    RunResult r = runBoxwarden({"--update-spf", "--spf-guess=v=spf1 a", "--spf-exp=x\ny"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ((std::set<std::string>{"spfrules"}), boxwarden::test::dirEntries("/etc/kvo-spf"));
    EXPECT_EQ("", reloads());
}

// Turns each blank or newline into one blank and collapses runs, including a leading run. For
// example "a \n  b" becomes "a b". Tabs are kept.
std::string collapseBlanks(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\n';
        if (blank && !out.empty() && out.back() == ' ') continue;
        out += blank ? ' ' : c;
    }
    return out;
}

// One SMTP conversation with the sandbox's smtpd; returns the reply to RCPT
// (its first line), or "" when the server could not be reached.
std::string recipientReply(const std::string& recipient) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A 10-second receive timeout: a silent server makes read fail, so the loop ends and reply
    // stays "".
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(25);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    auto readReply = [&] {
        reply.clear();
        char c;
        // The last line of a reply has a blank after its code.
        std::string line;
        while (::read(fd, &c, 1) == 1) {
            line += c;
            if (c != '\n') continue;
            // Continuation lines such as "250-..." are skipped. The kept line still ends in CRLF,
            // which the tests' prefix checks allow for.
            if (line.size() > 3 && line[3] == ' ') {
                reply = line;
                return;
            }
            line.clear();
        }
    };
    auto say = [&](const std::string& text) {
        const std::string line = text + "\r\n";
        EXPECT_EQ(static_cast<ssize_t>(line.size()), ::write(fd, line.data(), line.size()));
        readReply();
    };
    // A failed connect leaves reply "", so the callers keep polling.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        readReply();
        say("HELO client.example");
        say("MAIL FROM:<sender@client.example>");
        say("RCPT TO:<" + recipient + ">");
        // Saved, because the reply to QUIT overwrites reply.
        const std::string rcpt = reply;
        say("QUIT");
        reply = rcpt;
    }
    ::close(fd);
    return reply;
}

// With a real Postfix: the recipient restrictions written name a table that
// exists, so mail keeps flowing; without it smtpd would defer every
// recipient.
TEST(SettingsWithPostfix, RecipientsAreAcceptedAfterARelayChange) {
    fs::create_directories(kCourierDir);
    writeFile(kCourierScript, "#!/bin/sh\nexit 0\n");
    fs::permissions(kCourierScript, fs::perms(0755));
    // The test client (loopback) must not be trusted, so the client table is
    // consulted.
    setParameter("mynetworks", "10.0.0.0/8");
    ASSERT_EQ(0, runBoxwarden({"--start-qmail-send"}).status);
    ASSERT_EQ(0, runBoxwarden({"--set-mail-params"}).status);
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 200 ms for up to ten seconds until the recipient gets "250 ".
    while ((reply = recipientReply("root@localhost")).compare(0, 4, "250 ") != 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0u, reply.find("250 ")) << reply;
    // What the created table prevents.
    fs::remove(kNoRelay);
    // Removing the table and reloading makes smtpd answer "451 " to the same recipient, as the
    // loop below waits for.
    ASSERT_EQ(0, runBoxwarden({"--reload-service", "--mail-component=mta"}).status);
    const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((reply = recipientReply("root@localhost")).compare(0, 4, "451 ") != 0 &&
           std::chrono::steady_clock::now() < later)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0u, reply.find("451 ")) << "the fault this guards against: " << reply;
    // Stops Postfix so it does not outlive the test. The result is not checked.
    runBoxwarden({"--stop-qmail-send"});
}

// Each command's own help and the report of its first missing option.
TEST(SettingsHelp, HelpAndMissingOptions) {
    const struct {
        std::string command;
        std::string description;
        std::string usage;
        std::vector<std::string> optionHelp;
        // For the two get commands the expected head is built from empty strings and no option is
        // checked.
        std::string missing;  // reported without any option; "" when none is mandatory
    } cases[] = {
        {"--set-mail-params", "set mail server parameters",
         "--set-mail-params [--relayclient] [--smtpauth] [--popauth] [--poplock-time=<time_in_seconds>] [--shortnames]",
         {"--relayclient", "whether to enable mail relaying (disabled by default)", "--smtpauth",
          "whether to enable SMTP authorization (disabled by default)", "--popauth",
          "whether to enable POP3 before SMTP authorization (disabled by default)", "--poplock-time",
          "(=-1)", "POP3 authorization validity time", "--shortnames",
          "whether to enable short names (legacy, not supported)"},
         ""},
        {"--set-maps-protection", "set MAPS protection", "--set-maps-protection [--maps-zones=<zone1,zone2,...,zoneN>]",
         {"--maps-zones", "MAPS zones"}, ""},
        {"--add-whitelist", "add a network to whitelist", "--add-whitelist --ip-address=<ip_address> --netmask=<netmask>",
         {"--ip-address", "IPv4 address (mandatory)", "--netmask", "netmask (mandatory)"}, "netmask"},
        {"--remove-whitelist", "remove a network from whitelist",
         "--remove-whitelist --ip-address=<ip_address> --netmask=<netmask>",
         {"--ip-address", "IPv4 address (mandatory)", "--netmask", "netmask (mandatory)"}, "netmask"},
        {"--add-badmailfrom", "add a badmailfrom", "--add-badmailfrom --domain-name=<domain>",
         {"--domain-name", "domain name (mandatory)"}, "domain-name"},
        {"--remove-badmailfrom", "remove a badmailfrom", "--remove-badmailfrom --domain-name=<domain>",
         {"--domain-name", "domain name (mandatory)"}, "domain-name"},
        {"--get-max-letter-size", "", "", {}, ""},
        {"--get-mailbox-size-limit", "", "", {}, ""},
        {"--set-max-letter-size", "set maximal letter size", "--set-max-letter-size --size=<size_in_bytes>",
         {"--size", "letter size (mandatory)"}, "size"},
        {"--set-accounts-format", "set accounts format", "--set-accounts-format --account-format=\"compound\"",
         {"--account-format", "Accounts format (currently only compound supported) (mandatory)"},
         "account-format"},
        {"--update-spf", "update SPF rules",
         "--update-spf [--spf-behavior=spf_behavior] [--spf-rules=spf_rules] [--spf-guess=spf_guess] "
         "[--spf-exp=<spf_exp>]",
         {"--spf-behavior", "SPF behavior", "--spf-rules", "SPF rules", "--spf-guess", "SPF guess", "--spf-exp",
          "SPF exp"},
         ""},
    };
    for (const auto& c : cases) {
        RunResult help = runBoxwarden({c.command, "--help"});
        EXPECT_EQ(0, help.status) << c.command;
        EXPECT_EQ("", help.err) << c.command;
        const std::string head = c.description + "\nUsage: " + c.usage + "\nAllowed options to " + c.description + ":\n";
        EXPECT_EQ(head, help.out.substr(0, head.size())) << c.command;
        // The listing wraps long help texts; compare with blanks collapsed.
        const std::string listing = collapseBlanks(help.out);
        // The search starts after the head. Each text is searched from just past the previous
        // match, so the options must appear in this order.
        std::size_t at = collapseBlanks(head).size();
        for (const auto& text : c.optionHelp) {
            std::size_t found = listing.find(text, at);
            EXPECT_NE(std::string::npos, found) << c.command << ": " << text;
            if (found != std::string::npos) at = found + text.size();
        }
        // The help option is listed after the command's own options.
        EXPECT_NE(std::string::npos, listing.find("-h [ --help ]", at)) << c.command << help.out;
        if (c.missing.empty()) continue;
        RunResult missing = runBoxwarden({c.command});
        EXPECT_EQ(1, missing.status) << c.command;
        const std::string line = "mandatory option \"--" + c.missing + "\" is not specified\n";
        EXPECT_EQ(line, missing.err) << c.command;
        // A missing mandatory option gives status 1. err is exactly the missing-option line, and
        // out is that line followed by the full help.
        EXPECT_EQ(line + help.out, missing.out) << c.command;
    }
}

}  // namespace
