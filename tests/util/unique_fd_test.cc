#include "util/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int openNull() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesExactlyOnceWhateverWayItLeaves) {
    int a = openNull();
    int b = openNull();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    {
        tavro::UniqueFd first(a);
        tavro::UniqueFd moved(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(a, moved.get());
        tavro::UniqueFd other(b);
        other = std::move(moved);  // b is closed, a now belongs to other
        EXPECT_FALSE(isOpen(b));
        EXPECT_TRUE(isOpen(a));
    }
    EXPECT_FALSE(isOpen(a));

    int c = openNull();
    int kept;
    {
        tavro::UniqueFd owner(c);
        kept = owner.release();
        EXPECT_FALSE(owner);
    }
    EXPECT_TRUE(isOpen(kept)) << "a released descriptor is the caller's";
    close(kept);
}

TEST(UniqueFd, ClosingKeepsTheErrnoBeingReported) {
    // A descriptor that is not open: its close fails with EBADF, which must
    // not replace the error the caller is about to report.
    tavro::UniqueFd fd(12345678);
    errno = EROFS;
    fd.reset();
    EXPECT_EQ(EROFS, errno);
    EXPECT_FALSE(fd);
}

TEST(RetryEintr, RetriesOnlyInterruptions) {
    struct Case {
        int failWith;   // errno of the failures before the last call
        int failures;   // how many calls fail first
        int calls;      // calls expected
        int result;     // value expected
    };
    const Case cases[] = {
        {EINTR, 3, 4, 7},    // interrupted three times, then succeeds
        {EAGAIN, 1, 1, -1},  // any other failure is returned at once
    };
    for (const Case& c : cases) {
        int calls = 0;
        int r = tavro::retryEintr([&] {
            if (calls++ < c.failures) {
                errno = c.failWith;
                return -1;
            }
            return 7;
        });
        EXPECT_EQ(c.result, r) << c.failWith;
        EXPECT_EQ(c.calls, calls) << c.failWith;
    }
}

}  // namespace
