// The SPF files on the sandbox's private /etc/kvo-spf.
#include "companions/spf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "postfix/postmap_fixture.h"
#include "support/child_capture.h"

namespace {

using boxwarden::test::dirEntries;
using boxwarden::test::readFile;
using boxwarden::test::runInChild;
using boxwarden::test::runProgram;
using boxwarden::test::writeFile;
namespace spf = tavro::mail::spf;

TEST(Spf, OnlyTheGivenValuesAreWrittenByteForByte) {
    ASSERT_EQ(0, update_spf(nullptr, "include:spf.example.test", nullptr, nullptr));
    EXPECT_EQ((std::set<std::string>{"spfrules"}), dirEntries("/etc/kvo-spf"));
    EXPECT_EQ("include:spf.example.test", readFile(spf::kRulesFile));
    struct stat st;
    ASSERT_EQ(0, stat(spf::kRulesFile, &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);

    ASSERT_EQ(0, update_spf("2", "", "v=spf1 +a/24 +mx -all", "%{i} is not allowed"));
    EXPECT_EQ("2", readFile(spf::kBehaviorFile));
    EXPECT_EQ("", readFile(spf::kRulesFile));
    EXPECT_EQ("v=spf1 +a/24 +mx -all", readFile(spf::kGuessFile));
    EXPECT_EQ("%{i} is not allowed", readFile(spf::kExpFile));
}

TEST(Spf, ALineBreakRefusesEveryValue) {
    writeFile(spf::kRulesFile, "old");
    auto r = runInChild([] { return update_spf("3", "a\nb", nullptr, nullptr); });
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("Invalid value for 'spf_rules': line breaks and control characters are not allowed\n", r.err);
    EXPECT_EQ((std::set<std::string>{"spfrules"}), dirEntries("/etc/kvo-spf"));
    EXPECT_EQ("old", readFile(spf::kRulesFile));
}

// A write that fails half way keeps the old value instead of a cut one.
TEST(Spf, AFailedWriteKeepsTheOldFile) {
    ASSERT_EQ(0, runProgram({"/bin/mount", "-t", "tmpfs", "-o", "size=16k", "spf", "/etc/kvo-spf"}).status);
    writeFile(spf::kBehaviorFile, "1");
    writeFile(spf::kRulesFile, "old rules");
    const std::string big(64 * 1024, 'x');
    auto r = runInChild([&] { return update_spf("2", big.c_str(), "guess", nullptr); });
    EXPECT_EQ(255, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Unable to close file /etc/kvo-spf/spfrules: No space left on device\n"))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Unable to update 'spf_rules' parameter\n")) << r.err;
    EXPECT_EQ("2", readFile(spf::kBehaviorFile));
    EXPECT_EQ("old rules", readFile(spf::kRulesFile));
    EXPECT_EQ((std::set<std::string>{"spfbehavior", "spfrules"}), dirEntries("/etc/kvo-spf"));
}

}  // namespace
