// Maildir delivery with the Maildir++ quota, against Debian's own
// deliverquota (maildrop) on the same messages: the same messages fit, the
// same are refused, and the maildirsize both leave counts the same.
#include "deliver/maildir_delivery.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "storage/maildirsize.h"
#include "support/sandbox_env.h"
#include "util/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using boxwarden::deliver::deliverToMaildir;
using boxwarden::deliver::MaildirOutcome;
using Status = MaildirOutcome::Status;

// Reference program for the quota comparison; the first test fails at once when it is absent
// rather than comparing against nothing.
const std::string kDeliverquota = "/usr/sbin/deliverquota";

// A file that cannot be opened yields an empty string, since nothing is copied from the failed
// stream.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The empty suffix creates the root itself; create_directories accepts existing directories, so
// calling this again on the same path does no harm.
std::string makeMaildir(const std::string& path) {
    for (const char* sub : {"", "/tmp", "/new", "/cur"}) fs::create_directories(path + sub);
    return path;
}

// Hands the message over by descriptor in an anonymous memory file; the write leaves the file
// offset at the end, and the length is passed to delivery separately.
tavro::UniqueFd spooled(const std::string& text) {
    tavro::UniqueFd fd(memfd_create("m", 0));
    EXPECT_EQ(static_cast<ssize_t>(text.size()), write(fd.get(), text.data(), text.size()));
    return fd;
}

// Quota checking is on unless asked otherwise; the spool descriptor lives only for the call.
MaildirOutcome deliverText(const std::string& maildir, const std::string& text, bool quota = true) {
    const tavro::UniqueFd fd = spooled(text);
    return deliverToMaildir(maildir, fd.get(), static_cast<off_t>(text.size()), quota);
}

// bytes starts at -1 so a failed read shows up as a usage mismatch as well as a failed
// expectation.
std::pair<long long, unsigned long long> usage(const std::string& maildir) {
    long long bytes = -1;
    unsigned long long messages = 0;
    EXPECT_NE(0, get_maildirpp_usage(maildir.c_str(), &bytes, &messages));
    return {bytes, messages};
}

// Builds a message of exactly size bytes ending in a newline; from 14 bytes up it has a 12-byte
// "Subject: m" header and blank line, e.g. 300 gives 12 + 287 x's + newline, and size 1 gives just
// "\n".
std::string message(std::size_t size) {
    if (size < 14) return std::string(size - 1, 'x') + "\n";
    std::string text = "Subject: m\n\n";
    text += std::string(size - text.size() - 1, 'x') + "\n";
    return text;
}

// Both maildirs start with a 1000-byte limit; three 300-byte messages bring usage to 900, and the
// sizes after that probe the remaining room, including deliveries that follow a refusal.
TEST(MaildirDelivery, QuotaDecisionsMatchDeliverquota) {
    ASSERT_TRUE(fs::exists(kDeliverquota)) << "maildrop is not installed";
    const std::string ours = makeMaildir("/tmp/ours/Maildir");
    const std::string theirs = makeMaildir("/tmp/theirs/Maildir");
    for (const std::string& dir : {ours, theirs})
        ASSERT_NE(0, write_maildirpp_maildirsize(dir.c_str(), getuid(), getgid(), 1000, 0));

    for (std::size_t size : {300, 300, 300, 200, 100, 50, 1, 600}) {
        const std::string text = message(size);
        const MaildirOutcome o = deliverText(ours, text);
        const auto real = boxwarden::test::runProgram({kDeliverquota, theirs}, {}, text);
        // 0 and 77 are the only answers compared; 77 is read as deliverquota refusing over quota,
        // and any other status stops the test.
        ASSERT_TRUE(real.status == 0 || real.status == 77) << real.status << real.err;
        EXPECT_EQ(real.status == 0 ? Status::Delivered : Status::OverQuota, o.status) << "size " << size;
        // Checked after every message, so a difference in counting is tied to the size that caused
        // it.
        EXPECT_EQ(usage(theirs), usage(ours)) << "after size " << size;
    }
    // Both keep the limit.
    for (const std::string& dir : {ours, theirs}) {
        long long bytes = 0, messages = 0;
        const std::string text = readAll(dir + "/maildirsize");
        // The first line of maildirsize holds the limit; reading 1000 back shows neither side
        // rewrote it.
        EXPECT_TRUE(tavro::mail::storage::parseQuotaLine(text.substr(0, text.find('\n')), bytes, messages)) << text;
        EXPECT_EQ(1000, bytes) << dir;
    }
}

TEST(MaildirDelivery, MessageLandsWholeInNewWithItsSize) {
    const std::string dir = makeMaildir("/tmp/box/Maildir");
    const std::string text = "Return-Path: <a@b.test>\nSubject: whole\n\nbody\n";
    // The trailing slash checks that the file still lands directly in new, compared as a path
    // below.
    const MaildirOutcome o = deliverText(dir + "/", text, false);
    ASSERT_EQ(Status::Delivered, o.status) << o.reason;
    EXPECT_EQ(text, readAll(o.file));
    EXPECT_EQ(fs::path(dir + "/new"), fs::path(o.file).parent_path());
    // The name must carry the Maildir++ size tag with the exact byte count.
    EXPECT_NE(std::string::npos, o.file.find(",S=" + std::to_string(text.size())));
    // An empty tmp shows the temporary file was moved into new, not copied and left behind.
    EXPECT_TRUE(fs::is_empty(dir + "/tmp"));
    // Without a maildirsize there is no limit and none is made.
    EXPECT_FALSE(fs::exists(dir + "/maildirsize"));
    // With quota on but no maildirsize, even 100000 bytes is accepted.
    EXPECT_EQ(Status::Delivered, deliverText(dir, message(100000)).status);
}

TEST(MaildirDelivery, PlainMaildirLinesCountButDoNotCheck) {
    const std::string dir = makeMaildir("/tmp/plain/Maildir");
    ASSERT_NE(0, write_maildirpp_maildirsize(dir.c_str(), getuid(), getgid(), 100, 0));
    // Unchecked delivery still records the message: usage becomes 500 bytes and 1 message, over
    // the 100-byte limit, so the next checked 10-byte delivery is refused.
    EXPECT_EQ(Status::Delivered, deliverText(dir, message(500), false).status);
    EXPECT_EQ((std::pair<long long, unsigned long long>{500, 1}), usage(dir));
    EXPECT_EQ(Status::OverQuota, deliverText(dir, message(10)).status);
}

// A maildirsize that grows past 5120 bytes is rewritten with a fresh count.
TEST(MaildirDelivery, LongMaildirsizeIsRecounted) {
    const std::string dir = makeMaildir("/tmp/long/Maildir");
    ASSERT_NE(0, write_maildirpp_maildirsize(dir.c_str(), getuid(), getgid(), 10000000, 0));
    // Each delivery adds to maildirsize, so 700 of them would pass 5120 bytes unless it were
    // recounted; the totals 700 × 20 = 14000 bytes show the recount kept every message.
    for (int i = 0; i < 700; ++i) ASSERT_EQ(Status::Delivered, deliverText(dir, message(20)).status);
    EXPECT_LT(fs::file_size(dir + "/maildirsize"), 5120u);
    EXPECT_EQ((std::pair<long long, unsigned long long>{14000, 700}), usage(dir));
}

TEST(MaildirDelivery, BrokenMaildirFailsWithReason) {
    const std::string dir = makeMaildir("/tmp/broken/Maildir");
    // Without tmp the temporary file cannot be created, and the reason must say so.
    fs::remove(dir + "/tmp");
    const MaildirOutcome o = deliverText(dir, message(50));
    EXPECT_EQ(Status::Failed, o.status);
    EXPECT_NE(std::string::npos, o.reason.find("cannot create")) << o.reason;
    // A maildirsize planted as a link is not read through.
    fs::create_directories(dir + "/tmp");
    // A maildirsize that is a symbolic link makes delivery fail, and nothing may land in new.
    fs::create_symlink("/etc/passwd", dir + "/maildirsize");
    EXPECT_EQ(Status::Failed, deliverText(dir, message(50)).status);
    EXPECT_TRUE(fs::is_empty(dir + "/new"));
}

}  // namespace
