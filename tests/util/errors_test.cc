#include "util/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

TEST(SystemError, ThrowsTypedInstanceForKnownNumbers) {
    try {
        tavro::throwSystemError("open", ENOENT);
        FAIL();
    } catch (const tavro::ExSystemError<ENOENT>& e) {
        EXPECT_EQ(std::string("open: ") + std::strerror(ENOENT), e.what());
    }
    try {
        tavro::throwSystemError("open", EACCES);
        FAIL();
    } catch (const tavro::SystemError& e) {
        EXPECT_EQ(nullptr, dynamic_cast<const tavro::ExSystemError<ENOENT>*>(&e));
        EXPECT_EQ(EACCES, e.code());
    }
}

TEST(SystemError, CapturesErrnoAtConstruction) {
    errno = ENOENT;
    tavro::SystemError e("", 0);
    errno = EACCES;
    EXPECT_STREQ(std::strerror(ENOENT), e.what());
}

}  // namespace
