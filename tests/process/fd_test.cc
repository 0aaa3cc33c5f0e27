// The descriptor owner of the process launcher.
#include "process/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "util/errors.h"

namespace tp = tavro::process;

namespace {

TEST(FdOwner, FailedCloseThrowsAndForgetsTheDescriptor) {
    int fd = open("/dev/null", O_RDONLY);
    tp::FdOwner owner;
    owner.seize(fd);
    close(fd);  // now owner's close must fail
    try {
        owner.close();
        ADD_FAILURE() << "close succeeded";
    } catch (const tavro::SystemError& e) {
        EXPECT_EQ(e.message(), "close");
        EXPECT_EQ(e.code(), EBADF);
    }
    EXPECT_EQ(owner.get(), -1);
    EXPECT_FALSE(owner.owned());
}

}  // namespace
