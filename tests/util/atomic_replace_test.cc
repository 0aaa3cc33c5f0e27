/*
 * Checks tavro::replaceAtomically in three cases, each in a freshly emptied directory under /tmp:
 * a plain success, a close callback that reports failure, and a rename onto a directory. Each case
 * writes "new\n" to a temporary opened with O_EXCL and hands its descriptor, path and target to
 * the function along with a counting close callback. The test then checks that the callback ran
 * once and no temporary is left. On success it also checks for the new content with the old mode;
 * on failure, for the failing step's name and a nonzero error.
 */
#include "util/atomic_replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Returns an empty string when the file cannot be opened, because the stream then yields no
// characters.
std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A replacement that cannot finish leaves the target as it was and no
// temporary file behind, whichever step fails; closeFile runs exactly once.
TEST(AtomicReplace, EveryOutcomeLeavesNoTemporary) {
    const std::string dir = "/tmp/atomic-replace";
    const std::string target = dir + "/target";
    const std::string tmp = dir + "/target.tmp";
    struct Case {
        const char* what;
        bool targetIsDirectory;  // makes the rename fail
        bool closeFails;
        const char* failedStep;  // null: success
    } cases[] = {
        {"success", false, false, nullptr},
        {"close fails", false, true, "close"},
        {"rename fails", true, false, "rename"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string cleanup = "rm -rf " + dir;
        // Removing the whole directory first lets the O_EXCL open of the temporary succeed in
        // every case.
        ASSERT_EQ(0, system(cleanup.c_str()));
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        if (c.targetIsDirectory) {
            // A directory standing at the target path makes renaming a regular file onto it fail.
            ASSERT_EQ(0, mkdir(target.c_str(), 0755));
            std::ofstream(target + "/inside") << "x";
        } else {
            std::ofstream(target) << "old\n";
            // 0640 differs from the temporary's 0600, so the success case can tell that fromTarget
            // carried the old mode over.
            ASSERT_EQ(0, chmod(target.c_str(), 0640));
        }
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(4, write(fd, "new\n", 4));
        int closes = 0;
        tavro::ReplaceFailure failure =
            tavro::replaceAtomically(fd, tmp, target, tavro::ReplaceAttributes::fromTarget, nullptr, [&] {
                ++closes;
                close(fd);
                if (!c.closeFails) return true;
                // The callback reports failure through its return value and errno, and the failure
                // branch then expects a nonzero error.
                errno = EIO;
                return false;
            });
        EXPECT_EQ(1, closes);
        EXPECT_EQ(-1, access(tmp.c_str(), F_OK));
        if (!c.failedStep) {
            EXPECT_FALSE(failure);
            EXPECT_EQ("new\n", read(target));
            struct stat st;
            ASSERT_EQ(0, stat(target.c_str(), &st));
            EXPECT_EQ(0640u, st.st_mode & 07777);  // the old file's mode
        } else {
            ASSERT_TRUE(failure);
            EXPECT_STREQ(c.failedStep, failure.step);
            EXPECT_NE(0, failure.error);
            if (!c.targetIsDirectory) {
                EXPECT_EQ("old\n", read(target));
            }
        }
    }
}

}  // namespace
