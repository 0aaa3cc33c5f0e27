/*
 * Tests the Maildir++ quota and usage code against a real mailbox inside the sandbox. Each case
 * builds files under example.com/john's Maildir. It then either stores a quota through the manager
 * singleton or the plain function and compares the maildirsize file's quota and usage lines, or
 * reads usage and compares the byte and message totals. Calls that print or may end the process
 * run in a forked child through runInChild, so their output and exit status can be checked. The
 * base SetUp must run first: it skips outside the sandbox, and its TearDown removes whatever a
 * case added.
 */
#include "storage/maildirpp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "storage_fixture.h"
#include "support/child_capture.h"
#include "util/files.h"

namespace {

using namespace storage_test;
using boxwarden::test::runInChild;
using tavro::mail::MaildirPPManager;

class MaildirppTest : public SandboxTest {
protected:
    // Creates the domain root and john's home before each case. Returning early when skipped keeps
    // the manager away from system paths outside the sandbox.
    void SetUp() override {
        SandboxTest::SetUp();
        if (IsSkipped()) return;
        MaildirPPManager& m = MaildirPPManager::getInstance();
        m.createDomainRoot("example.com");
        m.createMailnameHome("example.com", "john");
    }

    const std::string home = kMailnames + "/example.com/john";
    const std::string maildir = home + "/Maildir";

    void message(const std::string& relative, const std::string& content) {
        fs::create_directories(fs::path(maildir + "/" + relative).parent_path());
        writeFile(maildir + "/" + relative, content);
    }
    // "<missing>" makes an absent file show up as a readable mismatch instead of an empty string.
    std::string maildirsize() { return readFile(maildir + "/maildirsize").value_or("<missing>"); }
    // bytes starts at -1, so a call that leaves it unset cannot pass as zero usage. The call must
    // return 1.
    std::pair<long long, unsigned long long> usage() {
        long long bytes = -1;
        unsigned long long messages = 0;
        EXPECT_EQ(1, get_maildirpp_usage(maildir.c_str(), &bytes, &messages));
        return {bytes, messages};
    }
    // An attachment store of exactly total bytes as get_dir_size counts it.
    void attachments(int64_t total) {
        std::string dir = home + "/@attachments";
        fs::create_directories(dir);
        writeFile(dir + "/file", "x");
        // get_dir_size counts more than the one-byte file, so overhead is that extra amount. The
        // file is then resized to total minus overhead, and the assertion after it checks that the
        // count comes out exact.
        int64_t overhead = get_dir_size(dir.c_str(), 0) - 1;
        ASSERT_EQ(0, ::truncate((dir + "/file").c_str(), total - overhead));
        ASSERT_EQ(total, get_dir_size(dir.c_str(), 0));
    }
};

// A 100-byte body, so the ",S=100" in each name and the file's real size agree.
const std::string k100(100, 'm');

// The manager and the plain function are two ways to the same file.
enum class Via { Manager, Plain };

// Runs the store in a child because it prints warnings and may end the process. A nonzero status
// fails the case and shows standard error. Standard output is returned so warnings can be
// searched.
std::string storeQuota(Via via, long long quota) {
    auto r = runInChild([&] {
        if (via == Via::Manager) {
            MaildirPPManager::getInstance().setMailboxQuota("example.com", "john", quota);
            return 0;
        }
        return store_mbox_quota("example.com", "john", quota) ? 0 : 1;
    });
    EXPECT_EQ(0, r.status) << r.err;
    return r.out;
}

// Three 100-byte messages in new, cur and a .Spam folder give the usage line "300 3" for every
// quota. Quota -1 is written as "0S", 0 as "1S", and LLONG_MAX in full. The file must end up owned
// by popuser, with mode 0644, and leave nothing in tmp.
TEST_F(MaildirppTest, QuotaLineAndCountedUsage) {
    fs::remove(home + "/@attachments");  // even empty, a directory has a size
    message("new/1.M1.host,S=100", k100);
    message("cur/2.M2.host,S=100:2,S", k100);
    message(".Spam/cur/3.M3.host,S=100:2,", k100);
    struct Case {
        long long quota;
        const char* firstLine;
    } cases[] = {{-1, "0S,0C"}, {0, "1S,0C"}, {1000, "1000S,0C"}, {LLONG_MAX, "9223372036854775807S,0C"}};
    for (Via via : {Via::Manager, Via::Plain}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.quota) + (via == Via::Manager ? " manager" : " plain"));
            storeQuota(via, c.quota);
            EXPECT_EQ(std::string(c.firstLine) + "\n         300           3\n", maildirsize());
        }
    }
    Popuser pop = popuser();
    struct stat st = lstatOf(maildir + "/maildirsize");
    EXPECT_EQ(pop.uid, st.st_uid);
    EXPECT_EQ(pop.gid, st.st_gid);
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_TRUE(fs::is_empty(maildir + "/tmp")) << "no temporary file left";
}

// With a 600-byte attachment store, quota 1000 becomes 400S. A quota of 500 falls below the store,
// so it becomes 1S and prints the warning. A quota of exactly 600 also becomes 1S but without a
// warning. -1 stays unlimited as 0S. The usage line is zero because there are no messages.
TEST_F(MaildirppTest, AttachmentsReduceTheLimit) {
    attachments(600);
    struct Case {
        Via via;
        long long quota;
        const char* firstLine;
        bool warned;
    } cases[] = {
        {Via::Manager, 1000, "400S,0C", false}, {Via::Plain, 1000, "400S,0C", false},
        {Via::Manager, 500, "1S,0C", true},     {Via::Plain, 500, "1S,0C", true},
        {Via::Manager, 600, "1S,0C", false},    {Via::Plain, 600, "1S,0C", false},
        {Via::Manager, -1, "0S,0C", false},     {Via::Plain, -1, "0S,0C", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.quota) + (c.via == Via::Manager ? " manager" : " plain"));
        std::string out = storeQuota(c.via, c.quota);
        EXPECT_EQ(std::string(c.firstLine) + "\n           0           0\n", maildirsize());
        EXPECT_EQ(c.warned, out.find(kAttachmentsWarning) != std::string::npos) << out;
        // No case may print a system error, warned or not.
        EXPECT_EQ(std::string::npos, out.find("System error")) << out;
    }
}

// In these cases a later ",S=" overrides an earlier one. A value that is empty, not all digits, or
// overflowing falls back to the body's real size of 7, as does a name with no ",S=" at all.
TEST_F(MaildirppTest, SizeTakenFromTheMessageName) {
    const std::string body = "1234567";  // the real size, 7
    struct Case {
        const char* name;
        long long counted;
    } cases[] = {
        {"1.M1.host,S=100", 100},
        {"1.M1.host,S=1234:2,S", 1234},
        {"1.M1.host,S=abc", 7},
        {"1.M1.host,S=12ab", 7},
        {"1.M1.host,S=12ab,S=40", 40},   // a later ",S=" that qualifies
        {"1.M1.host,S=5,S=20:2,", 20},
        {"1.M1.host,S=", 7},
        {"1.M1.host,S=99999999999999999999", 7},  // overflows
        {"1.M1.host", 7},
        {"1.M1.host,W=300", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty cur, so only its one message is counted.
        fs::remove_all(maildir + "/cur");
        fs::create_directory(maildir + "/cur");
        message(std::string("cur/") + c.name, body);
        EXPECT_EQ(std::make_pair(c.counted, 1ull), usage());
    }
}

// Sizes in names fit one by one but not summed: the sum never wraps and
// storing the quota still succeeds. A size that would overflow the sum is
// replaced by the file's own size.
TEST_F(MaildirppTest, HugeSizesInNamesNeverOverflowTheUsage) {
    fs::remove(home + "/@attachments");  // even empty, a directory has a size
    const std::string huge = "5000000000000000000";
    message("new/1,S=" + huge, "1234567");
    message("cur/2,S=" + huge + ":2,S", "1234567");
    // Each name alone fits, but the second would push the sum past LLONG_MAX. Its real 7 bytes are
    // counted instead, giving 5000000000000000000 + 7.
    EXPECT_EQ(std::make_pair(5000000000000000007LL, 2ull), usage());
    for (Via via : {Via::Manager, Via::Plain}) {
        std::string out = storeQuota(via, 1000);
        EXPECT_EQ("1000S,0C\n5000000000000000007           2\n", maildirsize());
        // The store must print nothing containing the text "Success".
        EXPECT_EQ(std::string::npos, out.find("Success")) << out;
    }
}

// Only new and cur of the inbox and of .Sent count: three messages, 300 bytes. .Trash, undelivered
// tmp, the plain file .notafolder and the link .Linked are skipped, so .Sent is not counted twice.
TEST_F(MaildirppTest, ScanCountsEachFolderOnceAndSkipsTrash) {
    message("new/1,S=100", k100);
    message("cur/2,S=100:2,S", k100);
    message(".Sent/cur/3,S=100:2,S", k100);
    message(".Trash/cur/4,S=100:2,S", k100);
    message(".Trash/new/5,S=100", k100);
    message("tmp/6,S=100", k100);             // not delivered yet
    message(".notafolder", "x");              // a file, not a folder
    fs::create_directory_symlink(maildir + "/.Sent", maildir + "/.Linked");
    EXPECT_EQ(std::make_pair(300ll, 3ull), usage());
}

// Usage lines after the limit line are summed, including negative bytes and blanks or tabs before
// fields: 300-100+20 = 220 and 3+1+2 = 6. In the cases that fall back to a scan, the mailbox gives
// 100 bytes and 2 messages. These are a negative total, a zero message total, trailing or stray
// characters, a missing field or final newline, no usage lines, a field at its type's limit, and a
// sum that overflows.
TEST_F(MaildirppTest, UsageReadFromMaildirsizeOrScanned) {
    message("new/1,S=60", std::string(60, 'm'));
    message("cur/2,S=40:2,S", std::string(40, 'm'));
    const std::pair<long long, unsigned long long> scanned{100, 2};
    struct Case {
        std::string content;
        std::pair<long long, unsigned long long> expected;
    } cases[] = {
        {"1000S,0C\n", {0, 0}},
        {"1000S,0C\n         300           3\n", {300, 3}},
        {"1000S,0C\n300 3\n-100 1\n\t20\t 2\n", {220, 6}},
        {"1000S,0C\n -300 -3\n", scanned},
        {"1000S,0C\n300 0\n", scanned},
        {"1000S,0C\n300 3 \n", scanned},
        {"1000S,0C\n300 3x\n", scanned},
        {"1000S,0C\n300\n", scanned},
        {"1000S,0C\n300 3", scanned},  // a last line still being appended
        {"1000S,0C", scanned},
        {"1000S,0C\n9223372036854775807 1\n", scanned},
        {"1000S,0C\n-9223372036854775808 1\n", scanned},
        {"1000S,0C\n1 18446744073709551615\n", scanned},
        {"1000S,0C\n4611686018427387904 1\n4611686018427387904 1\n", scanned},  // sum overflows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        writeFile(maildir + "/maildirsize", c.content);
        EXPECT_EQ(c.expected, usage());
    }
    std::string big = "1000S,0C\n";
    while (big.size() < 5120) big += "1 1\n";
    writeFile(maildir + "/maildirsize", big);
    EXPECT_EQ(scanned, usage()) << "too large to add up";
    // The 9-byte limit line plus 1277 four-byte lines is 5117 bytes, under the 5120 bound, so the
    // sum 1277 and 1277 is used.
    big.resize(9 + 4 * 1277);  // just under 5120, still whole lines
    writeFile(maildir + "/maildirsize", big);
    EXPECT_EQ(std::make_pair(1277ll, 1277ull), usage());
}

// A symlink to a planted file, and then a FIFO, at maildirsize are ignored in favour of a scan.
// The result is 100 bytes and 1 message rather than the planted 5 and 5.
TEST_F(MaildirppTest, SomethingPlantedAsMaildirsizeIsScannedInstead) {
    message("new/1,S=100", k100);
    writeFile("/tmp/fake", "1S,0C\n5 5\n");
    fs::create_symlink("/tmp/fake", maildir + "/maildirsize");
    EXPECT_EQ(std::make_pair(100ll, 1ull), usage());
    fs::remove(maildir + "/maildirsize");
    ASSERT_EQ(0, ::mkfifo((maildir + "/maildirsize").c_str(), 0644));
    EXPECT_EQ(std::make_pair(100ll, 1ull), usage()) << "a FIFO must not block the reader";
}

TEST_F(MaildirppTest, WriteCountsAfreshAndNeverThroughLinks) {
    message("new/1,S=100", k100);
    // The old "999 9" line must not survive a write, which counts the mailbox again.
    writeFile(maildir + "/maildirsize", "5S,0C\n 999 9\n");
    Popuser pop = popuser();
    ASSERT_EQ(1, write_maildirpp_maildirsize(maildir.c_str(), pop.uid, pop.gid, 5, 0));
    EXPECT_EQ("5S,0C\n         100           1\n", maildirsize());

    // A Maildir replaced by a link to another directory gets nothing.
    fs::create_directories("/tmp/other/tmp");
    fs::rename(maildir, home + "/Maildir.real");
    fs::create_directory_symlink("/tmp/other", maildir);
    // Once the Maildir is a link to /tmp/other, the write returns 0 and leaves neither maildirsize
    // nor a temporary file there. store_mbox_quota also returns 0 and writes nothing.
    EXPECT_EQ(0, write_maildirpp_maildirsize(maildir.c_str(), pop.uid, pop.gid, 5, 0));
    EXPECT_FALSE(present("/tmp/other/maildirsize"));
    EXPECT_TRUE(fs::is_empty("/tmp/other/tmp"));
    EXPECT_EQ(0, store_mbox_quota("example.com", "john", 5));
    EXPECT_FALSE(present("/tmp/other/maildirsize"));
}

// The temporary name is predictable; one that already exists (here a link
// to a file root owns) is never opened, and the next attempt takes a new one.
TEST_F(MaildirppTest, ExistingTemporaryNameIsSkipped) {
    writeFile("/tmp/victim", "precious");
    char host[65] = {};
    ASSERT_EQ(0, ::gethostname(host, sizeof host - 1));
    time_t now = std::time(nullptr);
    std::vector<std::string> planted;
    // Plants links to /tmp/victim under the temporary name for this second and the next, in the
    // time.pid.host-maildirsize form.
    for (time_t t = now; t <= now + 1; ++t) {
        planted.push_back(maildir + "/tmp/" + std::to_string(t) + "." + std::to_string(::getpid()) + "." +
                          host + "-maildirsize");
        fs::create_symlink("/tmp/victim", planted.back());
    }
    // The store must still succeed. /tmp/victim must keep its content and both planted links must
    // remain.
    ASSERT_EQ(1, store_maildirpp_quota_raw(maildir.c_str(), 1000));
    EXPECT_EQ("1000S,0C\n           0           0\n", maildirsize());
    EXPECT_EQ("precious", readFile("/tmp/victim"));
    for (const std::string& p : planted) EXPECT_TRUE(fs::is_symlink(p)) << "not ours to remove";
}

// With tmp gone no temporary file can be made. The store returns 0 with errno EAGAIN, prints the
// attempts message, and creates no maildirsize.
TEST_F(MaildirppTest, GivesUpAfterFiveAttempts) {
    fs::remove_all(maildir + "/tmp");
    auto r = runInChild([&] {
        int ok = store_maildirpp_quota_raw(maildir.c_str(), 1000);
        return ok == 0 && errno == EAGAIN ? 0 : 1;
    });
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos,
              r.out.find("Maximal allowed number of attempts to create a maildirsize file exceeded"));
    EXPECT_FALSE(present(maildir + "/maildirsize"));
}

// A count that may have missed a delivery is dated 16 minutes before the
// newest folder it counted, so the delivery agent recounts.
TEST_F(MaildirppTest, UncertainCountIsBackdated) {
    message("new/1,S=100", k100);
    message(".junk", "x");  // reported, then ignored
    // All four folders are dated 1700000000. The first store is settled despite the reported .junk
    // entry, so its file is newer. After cur is removed, the count is dated 960 seconds (16
    // minutes) earlier.
    struct timespec t[2] = {{1700000000, 0}, {1700000000, 0}};
    for (const char* d : {"new", "cur", ".Spam/new", ".Spam/cur"})
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, (maildir + "/" + d).c_str(), t, 0)) << d;

    auto r = runInChild([&] { return store_maildirpp_quota_raw(maildir.c_str(), 1000) ? 0 : 1; });
    ASSERT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("Bad/unrecognized entry .junk within Maildir folder")) << r.out;
    EXPECT_GT(lstatOf(maildir + "/maildirsize").st_mtime, 1700000000) << "a settled count keeps its time";

    fs::remove_all(maildir + "/cur");  // cannot be examined afterwards
    r = runInChild([&] { return store_maildirpp_quota_raw(maildir.c_str(), 1000) ? 0 : 1; });
    ASSERT_EQ(0, r.status);
    EXPECT_EQ("1000S,0C\n         100           1\n", maildirsize());
    EXPECT_EQ(1700000000 - 960, lstatOf(maildir + "/maildirsize").st_mtime);
}

// get_mbox_size adds the attachment store to the Maildir usage: 100 alone, then 100 + 600 = 700.
// Flag 1 is passed on to get_dir_size. For an unknown mail name the child ends with status 1 and
// prints the error.
TEST_F(MaildirppTest, MailboxSizeAddsAttachmentsToUsage) {
    message("new/1,S=100", k100);
    fs::remove(home + "/@attachments");
    EXPECT_EQ(100, get_mbox_size("john", "example.com", 0)) << "no attachment store";
    attachments(600);
    EXPECT_EQ(700, get_mbox_size("john", "example.com", 0));
    std::string att = home + "/@attachments";
    EXPECT_EQ(get_dir_size(att.c_str(), 1) + 100, get_mbox_size("john", "example.com", 1));

    auto r = runInChild([] { return static_cast<int>(get_mbox_size("nobody", "example.com", 0)); });
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("Unable to calculate Maildir++ size: No such file or directory"));
}

TEST_F(MaildirppTest, BadNamesAndMissingHomesChangeNothing) {
    // A file where a bad path could land; it must be unchanged at the end.
    writeFile("/var/qmail/Maildir", "not a maildir");
    struct Case {
        const char* domain;
        const char* mailname;
        const char* storeMessage;  // store_mbox_quota reports it and fails
        int sizeStatus;            // get_mbox_size: 0 refused (-1), 1 fatal
        const char* sizeMessage;
    } cases[] = {
        {"example.com", "..", "invalid mail name '..'", 0, "invalid mail name '..'"},
        {"example.com", "a/b", "invalid mail name 'a/b'", 0, "invalid mail name 'a/b'"},
        {"example.com", "a\nb", "invalid mail name 'a\\nb'", 0, "invalid mail name 'a\\nb'"},
        {"..", "mailnames", "idn_toascii(..) failed", 1, "idn_toascii() failed"},
        {"example.com", "nobody", "unable to change to mbox folder /var/qmail/mailnames/example.com/nobody", 1,
         "Unable to calculate Maildir++ size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mailname);
        auto r = runInChild([&] { return store_mbox_quota(c.domain, c.mailname, 100); });
        EXPECT_EQ(0, r.status);
        EXPECT_NE(std::string::npos, r.out.find(c.storeMessage)) << r.out;
        // Status 0 means get_mbox_size returned -1, and 2 means some other value. Status 1 comes
        // from the call ending the process itself.
        r = runInChild([&] { return get_mbox_size(c.mailname, c.domain, 0) == -1 ? 0 : 2; });
        EXPECT_EQ(c.sizeStatus, r.status);
        EXPECT_NE(std::string::npos, r.out.find(c.sizeMessage)) << r.out;
    }
    // No bad name may write the planted file or create the missing home. The manager instead
    // throws filesystem_error for the missing home and invalid_argument for "..".
    EXPECT_EQ("not a maildir", readFile("/var/qmail/Maildir"));
    EXPECT_FALSE(present("/var/qmail/mailnames/example.com/nobody"));
    EXPECT_THROW(MaildirPPManager::getInstance().setMailboxQuota("example.com", "nobody", 5),
                 fs::filesystem_error);
    EXPECT_THROW(MaildirPPManager::getInstance().setMailboxQuota("example.com", "..", 5), std::invalid_argument);
}

}  // namespace
