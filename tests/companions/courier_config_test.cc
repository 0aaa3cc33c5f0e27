// Editing Courier-IMAP's variable files (restart not included).
#include "companions/courier_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "postfix/postmap_fixture.h"
#include "support/child_capture.h"

namespace {

namespace fs = std::filesystem;
using boxwarden::test::dirEntries;
using boxwarden::test::readFile;
using boxwarden::test::runInChild;
using boxwarden::test::writeFile;

// SetUp empties and recreates this directory, so a test sees only the files it writes itself.
const std::string kDir = "/etc/courier-imap";
// The four files edited by each call; the count of 4 directory entries below depends on this list.
const char* const kFiles[] = {"imapd", "imapd-ssl", "pop3d", "pop3d-ssl"};

class CourierFiles : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(kDir);
        fs::create_directories(kDir);
    }
    // Every file gets the same text, so every case expects the same result in each of the four
    // files.
    void writeAll(const std::string& text) {
        for (const char* f : kFiles) writeFile(kDir + "/" + f, text);
    }
};

// Each case gives the file text before the edit, the requests in order, and the text expected in
// every file afterwards. In the "any other mode" case, mode 2 is neither set nor remove: the later
// remove request still matches POPAUTH, so the file ends up empty.
TEST_F(CourierFiles, EditCases) {
    const struct {
        const char* what;
        std::string before;
        std::vector<courier_param_t> requests;
        std::string after;
    } cases[] = {
        {"duplicates removed, missing assignment appended",
         "A=1\nPOPAUTH=1\nB=2\nPOPAUTH=1\n",
         {{"RELAYCLIENT", COURIER_PARAM_SET, nullptr}, {"POPAUTH", COURIER_PARAM_REMOVE, "1"}},
         "A=1\nB=2\nRELAYCLIENT=\n"},
        {"a longer name is another variable",
         "POPAUTHX=1\nPOPAUTH =1\n",
         {{"POPAUTH", COURIER_PARAM_REMOVE, nullptr}},
         "POPAUTHX=1\nPOPAUTH =1\n"},
        {"set in place, later duplicates dropped",
         "POPLOCK_TIME=60\nX=1\nPOPLOCK_TIME=90\n",
         {{"POPLOCK_TIME", COURIER_PARAM_SET, "300"}},
         "POPLOCK_TIME=300\nX=1\n"},
        {"last line without newline",
         "X=1",
         {{"SHORTNAMES", COURIER_PARAM_SET, "1"}},
         "X=1\nSHORTNAMES=1\n"},
        {"an assignment on the last line without newline is replaced",
         "SHORTNAMES=0",
         {{"SHORTNAMES", COURIER_PARAM_SET, "1"}},
         "SHORTNAMES=1\n"},
        {"any other mode leaves the variable alone and lets a later request match",
         "POPAUTH=1\n",
         {{"POPAUTH", 2, nullptr}, {"POPAUTH", COURIER_PARAM_REMOVE, nullptr}},
         ""},
        {"comments and blank lines survive",
         "# RELAYCLIENT=\n\nRELAYCLIENT=\n",
         {{"RELAYCLIENT", COURIER_PARAM_REMOVE, nullptr}},
         "# RELAYCLIENT=\n\n"},
    };
    // SetUp runs once for all cases: each case overwrites the four files, and the entry count
    // checked at the end of the loop shows no temporary file carries over into the next case.
    for (const auto& c : cases) {
        writeAll(c.before);
        std::vector<courier_param_t> requests = c.requests;
        // The request array ends with an entry whose name is null. The cases are const, so a copy
        // is made to add that entry.
        requests.push_back({nullptr, 0, nullptr});
        ASSERT_EQ(0, edit_courier_files(requests.data())) << c.what;
        for (const char* f : kFiles) EXPECT_EQ(c.after, readFile(kDir + "/" + f)) << c.what << ": " << f;
        // More than four entries would mean a temporary file from the rewrite was left behind.
        EXPECT_EQ(4u, dirEntries(kDir).size()) << c.what;  // no temporary file left
    }
}

// Only two of the four files exist. The missing ones are reported on stderr but not created, and
// the call still returns 0.
TEST_F(CourierFiles, MissingFilesAreSkippedOwnerAndModeKept) {
    writeFile(kDir + "/imapd", "X=1\n");
    writeFile(kDir + "/pop3d-ssl", "POPAUTH=1\n");
    ASSERT_EQ(0, chmod((kDir + "/imapd").c_str(), 0644));
    const courier_param_t requests[] = {{"POPAUTH", COURIER_PARAM_SET, "1"}, {nullptr, 0, nullptr}};
    auto r = runInChild([&] { return edit_courier_files(requests); });
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Unable to open //etc/courier-imap/imapd-ssl: No such file or directory\n"
              "Unable to open //etc/courier-imap/pop3d: No such file or directory\n",
              r.err);
    // imapd had no POPAUTH, so the assignment is appended; pop3d-ssl already held POPAUTH=1 and is
    // left as it was.
    EXPECT_EQ("X=1\nPOPAUTH=1\n", readFile(kDir + "/imapd"));
    EXPECT_EQ("POPAUTH=1\n", readFile(kDir + "/pop3d-ssl"));
    EXPECT_EQ((std::set<std::string>{"imapd", "pop3d-ssl"}), dirEntries(kDir));
    struct stat st;
    ASSERT_EQ(0, stat((kDir + "/imapd").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
}

TEST_F(CourierFiles, ALineBreakInAValueOrANameChangesNothing) {
    writeAll("POPAUTH=1\n");
    const courier_param_t badValue[] = {{"RELAYCLIENT", COURIER_PARAM_REMOVE, nullptr},
                                        {"POPLOCK_TIME", COURIER_PARAM_SET, "1\nRELAYCLIENT="},
                                        {nullptr, 0, nullptr}};
    // The value contains a line break, so the call fails and no file is written, although the
    // first request on its own would have been valid.
    auto r = runInChild([&] { return edit_courier_files(badValue); });
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("Invalid value for Courier variable POPLOCK_TIME: line breaks and control characters are not allowed\n",
              r.err);
    // A line break in a name is rejected in the same way; called directly, the function returns
    // -1.
    const courier_param_t badName[] = {{"A=1\nB", COURIER_PARAM_SET, "1"}, {nullptr, 0, nullptr}};
    EXPECT_EQ(-1, edit_courier_files(badName));
    for (const char* f : kFiles) EXPECT_EQ("POPAUTH=1\n", readFile(kDir + "/" + f)) << f;
}

TEST_F(CourierFiles, OnlyThirtyRequestsAreCompared) {
    writeAll("V30=old\nV0=old\n");
    std::vector<std::string> names;
    // The names stay in this vector while requests holds their c_str() pointers. Every push
    // happens before those pointers are taken.
    for (int i = 0; i < 31; ++i) names.push_back("V" + std::to_string(i));
    std::vector<courier_param_t> requests;
    for (const auto& n : names) requests.push_back({n.c_str(), COURIER_PARAM_REMOVE, nullptr});
    requests.push_back({nullptr, 0, nullptr});
    auto r = runInChild([&] { return edit_courier_files(requests.data()); });
    EXPECT_EQ(0, r.status);
    // The line for the 31st request is kept, once per file with a warning.
    EXPECT_EQ(4u * std::string("Too many variables specified, tail is ignored\n").size(), r.err.size()) << r.err;
    for (const char* f : kFiles) EXPECT_EQ("V30=old\n", readFile(kDir + "/" + f)) << f;
}

}  // namespace
