// The maildirsize module's limit line, as boxwarden writes it and
// boxwarden-deliver reads it.
#include "storage/maildirsize.h"

#include <gtest/gtest.h>

namespace {

using tavro::mail::storage::parseQuotaLine;

TEST(MaildirSize, LimitLine) {
    long long bytes = -1, messages = -1;
    EXPECT_TRUE(parseQuotaLine("1000S,0C", bytes, messages));
    EXPECT_EQ(1000, bytes);
    EXPECT_EQ(0, messages);
    EXPECT_TRUE(parseQuotaLine("5C", bytes, messages));
    EXPECT_EQ(0, bytes);
    EXPECT_EQ(5, messages);
    for (const char* bad : {"", "S", "1000", "1000S,", "-5S", "10X", "99999999999999999999S"})
        EXPECT_FALSE(parseQuotaLine(bad, bytes, messages)) << bad;
}

}  // namespace
