/*
 * Checks system helpers against the sandbox: user lookup compared with getpwnam, loopback
 * classification over IPv4, IPv6 and IPv4-mapped forms, and reopening of closed standard
 * descriptors. The descriptor test runs in forked children, because closing 0–2 in the test
 * process would cut off the runner's own output. Each failed check in the child exits with its own
 * code, and the parent only inspects the exit status.
 */
#include "util/system.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

TEST(UserLookup, KnownUser) {
    struct passwd* pw = getpwnam("popuser");
    ASSERT_NE(nullptr, pw) << "the sandbox provides popuser";
    // The outputs are preset so the comparisons prove the call wrote them.
    uid_t uid = 12345;
    gid_t gid = 12345;
    std::string home;
    EXPECT_EQ(0, tavro_getpw("popuser", &uid, &gid, &home));
    EXPECT_EQ(pw->pw_uid, uid);
    EXPECT_EQ(pw->pw_gid, gid);
    EXPECT_EQ(pw->pw_dir, home);
    // Any output pointer may be null.
    EXPECT_EQ(0, tavro_getpw("popuser", nullptr, nullptr, nullptr));
    // The second argument selects the field: 0 for the uid, 1 for the gid.
    EXPECT_EQ(pw->pw_uid, tavro_ugid("popuser", 0));
    EXPECT_EQ(pw->pw_gid, tavro_ugid("popuser", 1));
}

TEST(UserLookup, UnknownUserWarnsAndGivesZero) {
    // The warning is expected on both streams, once per failing call, hence line + line.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    uid_t uid = 7;
    EXPECT_EQ(-1, tavro_getpw("no-such-user-x", &uid, nullptr, nullptr));
    EXPECT_EQ(7u, uid);  // outputs untouched
    EXPECT_EQ(0u, tavro_ugid("no-such-user-x", 1));
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "Unable to getpwnam for user no-such-user-x\n";
    EXPECT_EQ(line + line, err);
    EXPECT_EQ(line + line, out);
}

TEST(Loopback, Addresses) {
    struct Case {
        const char* text;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.2", true},
        {"127.255.1.1", true},
        {"::1", true},
        {"0:0:0:0:0:0:0:1", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:127.9.8.7", true},
        {"10.0.0.1", false},
        {"128.0.0.1", false},
        {"1.127.0.0", false},
        {"::2", false},
        {"::ffff:10.0.0.1", false},
        {"::127.0.0.1", false},  // IPv4-compatible, not mapped
        {"localhost", false},
        {"mail.example.com", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.loopback, isLoopbackIP(c.text)) << c.text;
    // The cast selects the C-string overload. A null pointer is reported as not loopback.
    EXPECT_FALSE(isLoopbackIP(static_cast<const char*>(nullptr)));
    EXPECT_TRUE(isLoopbackIP(std::string("127.0.0.1")));
}

}  // namespace

// A run started with standard descriptors closed: after the call each of them
// reads or writes /dev/null, and the next descriptor opened (here a pipe, as
// the launcher makes for a child's output) is never 0, 1 or 2.
TEST(StandardDescriptors, ClosedOnesAreOpenedOnDevNull) {
    // Each row flags which of descriptors 0, 1 and 2 the child closes.
    const int closedSets[][3] = {{1, 1, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}};
    for (const auto& closedSet : closedSets) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int fd = 0; fd < 3; ++fd)
                if (closedSet[fd]) close(fd);
            if (open_closed_standard_descriptors() != 0) _exit(2);
            int p[2];
            // The pipe must get descriptors ≥ 3, proving the call filled every low slot.
            if (pipe(p) != 0 || p[0] < 3 || p[1] < 3) _exit(3);
            for (int fd = 0; fd < 3; ++fd) {
                if (!closedSet[fd]) continue;
                char target[64] = "";
                std::string link = "/proc/self/fd/" + std::to_string(fd);
                // readlink does not null-terminate, so only the first n bytes are used.
                ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
                if (n < 0 || std::string(target, static_cast<size_t>(n)) != "/dev/null") _exit(4);
                int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
                // Descriptor 0 must be read-only, and 1 and 2 write-only.
                if (mode != (fd == 0 ? O_RDONLY : O_WRONLY)) _exit(5);
            }
            // _exit skips atexit handlers and the stdio flush, so the forked copy of the test
            // runner emits nothing of its own.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << closedSet[0] << closedSet[1] << closedSet[2] << " status " << status;
    }
}
