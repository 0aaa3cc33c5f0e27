/*
 * Tests the checks in util/names.h against tables of accepted and refused inputs. isHostName
 * checks DNS host names, isIPv4Address and isIPv6Address check bare addresses, and
 * isSingleLineText checks one-line text. Refused inputs include blanks, control characters,
 * embedded NUL bytes, slashes and extra text after an otherwise valid value.
 */
#include "util/names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Names, HostNames) {
    // Labels may have up to 63 characters but not 64. A trailing dot, an underscore and a label
    // starting or ending with "-" are all refused, although toAscii passes the first two through.
    const struct {
        std::string name;
        bool ok;
    } cases[] = {
        {"example.com", true},
        {"Mail.Example.COM", true},
        {"xn--bcher-kva.example", true},
        {"localhost", true},
        {"0.example", true},
        {"a-b.example", true},
        {std::string(63, 'a') + ".example", true},
        {std::string(64, 'a') + ".example", false},
        {"", false},
        {".", false},
        {"..", false},
        {"../etc", false},
        {"a/b", false},
        {".example.com", false},
        {"example.com.", false},
        {"a..b", false},
        {"-a.example", false},
        {"a-.example", false},
        {"a b.example", false},
        {"a.example\n", false},
        {std::string("a\0b", 3), false},
        {"under_score.example", false},
        {"zone=127.0.0.2", false},
        // IDNA labels must decode and encode back to themselves.
        {"XN--BCHER-KVA.example", true},
        {"xn--zz.example", false},
        {"xn--a-ecp.ru", false},
        {"a.xn--.example", false},
    };
    // Names are held as std::string, so the cases with an embedded NUL keep their full length.
    for (const auto& c : cases) EXPECT_EQ(c.ok, tavro::isHostName(c.name)) << c.name;
    // 253 characters is the longest name DNS can carry.
    std::string longest;
    while (longest.size() + 64 <= 253) longest += std::string(63, 'a') + ".";
    // The loop adds three blocks of 63 "a"s and a dot (192 characters), since a fourth would reach
    // 256. Then 61 "b"s bring the name to exactly 253, and one more "b" makes it too long.
    longest += std::string(253 - longest.size(), 'b');
    EXPECT_TRUE(tavro::isHostName(longest));
    EXPECT_FALSE(tavro::isHostName(longest + "b"));
}

TEST(Names, Addresses) {
    EXPECT_TRUE(tavro::isIPv4Address("10.0.0.1"));
    EXPECT_FALSE(tavro::isIPv4Address("10.0.0.1/8"));
    EXPECT_FALSE(tavro::isIPv4Address("10.0.0"));
    EXPECT_FALSE(tavro::isIPv4Address("10.0.0.1 "));
    // The explicit length 10 keeps the NUL and the "x" in the string, so the check must look past
    // the NUL.
    EXPECT_FALSE(tavro::isIPv4Address(std::string("10.0.0.1\0x", 10)));
    EXPECT_FALSE(tavro::isIPv4Address("::1"));
    EXPECT_TRUE(tavro::isIPv6Address("2001:db8::1"));
    EXPECT_TRUE(tavro::isIPv6Address("::ffff:127.0.0.1"));
    EXPECT_FALSE(tavro::isIPv6Address("[2001:db8::1]"));
    // An address followed by a newline and more text is refused as a whole.
    EXPECT_FALSE(tavro::isIPv6Address("2001:db8::1\n10.0.0.0/8"));
    EXPECT_FALSE(tavro::isIPv6Address("10.0.0.1"));
}

TEST(Names, SingleLineText) {
    EXPECT_TRUE(tavro::isSingleLineText(""));
    EXPECT_TRUE(tavro::isSingleLineText("v=spf1 +a +mx -all"));
    EXPECT_TRUE(tavro::isSingleLineText("caf\xc3\xa9"));
    // Tab, CR, LF and DEL are refused, while the non-ASCII bytes in the case above are accepted.
    for (const char* bad : {"a\nb", "a\rb", "a\tb", "\x7f"}) EXPECT_FALSE(tavro::isSingleLineText(bad)) << bad;
    EXPECT_FALSE(tavro::isSingleLineText(std::string("a\0b", 3)));
}

}  // namespace
