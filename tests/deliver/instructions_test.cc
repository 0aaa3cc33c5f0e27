// Reading .qmail text the way qmail does, and qmail's meaning of a
// command's exit status.
#include "deliver/instructions.h"

#include <gtest/gtest.h>

#include "deliver/local_delivery.h"
#include "deliver/maildir_delivery.h"

namespace {

using boxwarden::deliver::Instruction;
using boxwarden::deliver::readInstructions;
using Kind = Instruction::Kind;

// Comment and blank lines drop out, every other line keeps its place in the file, and the text
// kept is the raw line minus its marker: a command keeps its leading space after the pipe, a
// forward loses the ampersand and trailing spaces, and a path ending in a slash is a Maildir while
// one without it is an mbox.
TEST(Instructions, EveryKindOfLineInFileOrder) {
    const auto r = readInstructions(
        "# a comment\n"
        "| true\n"
        "\n"
        "| /usr/bin/deliverquota ./Maildir\n"
        "&Someone@Example.org\n"
        "bare@example.net  \n"
        "./Maildir/\n"
        "/var/mail/box\n");
    // An empty error means the whole text was accepted; asserting stops the test before it indexes
    // lines of a refused file.
    ASSERT_EQ("", r.error);
    const std::vector<std::pair<Kind, std::string>> expected = {
        {Kind::Command, " true"},           {Kind::Command, " /usr/bin/deliverquota ./Maildir"},
        {Kind::Forward, "Someone@Example.org"}, {Kind::Forward, "bare@example.net"},
        {Kind::Maildir, "./Maildir/"},      {Kind::Mbox, "/var/mail/box"}};
    // Asserted rather than expected, so the loop below never reads past the end of r.lines.
    ASSERT_EQ(expected.size(), r.lines.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].first, r.lines[i].kind) << i;
        EXPECT_EQ(expected[i].second, r.lines[i].text) << i;
    }
    EXPECT_TRUE(readInstructions("").lines.empty());
}

// One unusable line makes the whole file unusable, so nothing of it runs.
TEST(Instructions, UnusableFilesAreRefusedWhole) {
    // Each pair is an input and a phrase its error must contain. The NUL case passes its length,
    // 23 bytes, because the literal would otherwise end at the NUL. The 70000-byte comment line
    // and 71680 blank lines are refused for size, although their lines would otherwise be skipped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"./Maildir/\n&a@b.test", "no newline"},
        {std::string("./Maildir/\n./Mail\0dir/\n", 23), "control character"},
        {"./Maildir/\n\x1b[2J\n", "control character"},
        {"./Maildir/\r\n", "control character"},
        {"&" + std::string(1001, 'a') + "\n", "longer than"},
        {std::string(70000, '#') + "\n", "longer than"},
        {std::string(70 * 1024, '\n'), "file longer"},
        {"|\n", "empty command"},
        {"&nodomain\n", "not a forwarding address"},
        {"&a@b.test, c@d.test\n", "not a forwarding address"},
        {"&a@bad_host\n", "not a forwarding address"},
        {"&\"x\"@b.test\n", "not a forwarding address"},
    };
    for (const auto& [text, reason] : cases) {
        const auto r = readInstructions(text);
        // Only the first 40 bytes of the input go into a failure message, since several inputs run
        // to tens of kilobytes.
        EXPECT_NE(std::string::npos, r.error.find(reason)) << r.error << " for " << text.substr(0, 40);
        // Valid lines before the bad one are dropped as well.
        EXPECT_TRUE(r.lines.empty());
    }
}

TEST(Instructions, PlaceholderAndDeliverquotaLines) {
    using boxwarden::deliver::isDeliverQuotaCommand;
    using boxwarden::deliver::isNoOpCommand;
    // Surrounding whitespace, /bin/true and the shell's colon all count as doing nothing.
    for (const char* c : {" true", "true", "/bin/true ", " :"}) EXPECT_TRUE(isNoOpCommand(c)) << c;
    // A matching prefix is not enough, so a longer word or a chained command still runs.
    for (const char* c : {" truex", " true; rm -rf x", " false"}) EXPECT_FALSE(isNoOpCommand(c)) << c;
    EXPECT_TRUE(isDeliverQuotaCommand(" /usr/bin/deliverquota ./Maildir"));
    EXPECT_TRUE(isDeliverQuotaCommand("/usr/bin/deliverquota ./Maildir"));
    // Anything else runs as the command it is.
    EXPECT_FALSE(isDeliverQuotaCommand(" /usr/bin/deliverquota ./Maildir 1000S"));
    EXPECT_FALSE(isDeliverQuotaCommand(" /usr/bin/deliverquota ./Other"));
}

TEST(Instructions, ExitStatusMeansWhatItMeansToQmail) {
    using boxwarden::deliver::classifyExit;
    using R = boxwarden::deliver::CommandResult;
    EXPECT_EQ(R::Success, classifyExit(0));
    EXPECT_EQ(R::SuccessStop, classifyExit(99));
    // Of the statuses tested, only 0 and 99 succeed and only these eight are permanent; every
    // other one is temporary.
    for (int s : {64, 65, 70, 76, 77, 78, 100, 112}) EXPECT_EQ(R::Permanent, classifyExit(s)) << s;
    for (int s : {1, 2, 63, 66, 67, 68, 69, 71, 72, 73, 74, 75, 79, 98, 101, 111, 113, 255})
        EXPECT_EQ(R::Temporary, classifyExit(s)) << s;
}

TEST(Instructions, QuotaLine) {
    using boxwarden::deliver::parseQuotaLine;
    // Both outputs start at -1 so the checks below show that a parse overwrites them.
    long long bytes = -1, messages = -1;
    EXPECT_TRUE(parseQuotaLine("1000S,0C", bytes, messages));
    EXPECT_EQ(1000, bytes);
    EXPECT_EQ(0, messages);
    // A count with no size part resets bytes to 0 rather than keeping the 1000 from the call
    // before.
    EXPECT_TRUE(parseQuotaLine("5C", bytes, messages));
    EXPECT_EQ(0, bytes);
    EXPECT_EQ(5, messages);
    // Refused: empty text, a unit with no number, a number with no unit, a trailing comma, a
    // negative number, an unknown unit and a number too large for a long long.
    for (const char* bad : {"", "S", "1000", "1000S,", "-5S", "10X", "99999999999999999999S"})
        EXPECT_FALSE(parseQuotaLine(bad, bytes, messages)) << bad;
}

}  // namespace
