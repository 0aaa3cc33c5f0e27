// The name checks at their boundaries; the hostile values of every command
// are in tests/commands.
#include "postfix/validators.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "util/idn.h"

namespace v = tavro::mail::postfix::mailname_validators;

namespace {

std::string labels(int count, int length) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? "." : "") + std::string(static_cast<size_t>(length), 'a');
    return out;
}

TEST(Validators, DomainNames) {
    const std::string longest = labels(4, 62) + ".b";  // 4 * 62 + 3 dots + ".b"
    ASSERT_EQ(253u, longest.size());
    struct Case {
        std::string name;
        bool good;
    };
    const Case cases[] = {
        {"example.com", true},       {"my-shop2.Example.COM", true}, {longest, true},
        {longest + "b", false},      {"a..b", false},                {".a", false},
        {"a.", false},               {"a_b.com", false},             {"a'b.com", false},
        {labels(1, 64), false},      {"a b", false},                 {"a/b", false},
    };
    for (const Case& c : cases) {
        bool good = true;
        try {
            v::asciiDomainName(c.name);
        } catch (const std::invalid_argument&) {
            good = false;
        } catch (const tavro::idn::IdnaError&) {
            good = false;
        }
        EXPECT_EQ(c.good, good) << c.name;
    }
    EXPECT_EQ("xn--mnchen-3ya.test", v::asciiDomainName("münchen.test"));
}

TEST(Validators, MailNamesAndTheirMessages) {
    for (const char* good : {"john", "o'brien", "first.last", "a-b_c+d"}) EXPECT_NO_THROW(v::checkMailName(good));
    // A mail name is one directory of the mail home: "." and names past a
    // file name's 255 characters are refused.
    EXPECT_NO_THROW(v::checkMailName(std::string(255, 'a')));
    for (const std::string& bad : {std::string("."), std::string(256, 'a')})
        EXPECT_THROW(v::checkMailName(bad), std::invalid_argument) << bad.size();
    // The panel's own rule keeps the name itself as the message.
    try {
        v::checkMailName("a..b");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ("a..b", e.what());
    }
    try {
        v::checkMailName("x\n|prog", "alias");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ("invalid alias 'x\\n|prog'", e.what());
    }
}

TEST(Validators, Addresses) {
    EXPECT_EQ("x@xn--mnchen-3ya.test", v::asciiAddress("x@münchen.test"));
    EXPECT_EQ("postmaster", v::asciiAddress("postmaster"));
    // The domain part must be a host name; a double quote would join
    // elements of a virtual value.
    for (const char* bad : {"", "a b@c.d", "a@b.c,d@e.f", "a@b.c\n&x@y.z", "#a@b.c", "x@a/b", "x@xn--zz.org",
                            "x@ex'ample.com", "x\"y@b.c", "@b.c", "x@"})
        EXPECT_ANY_THROW(v::asciiAddress(bad)) << bad;  // invalid_argument, or IdnaError from the conversion
}

}  // namespace
