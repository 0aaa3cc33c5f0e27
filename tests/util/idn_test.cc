/*
 * Tests the IDNA wrappers. toAscii converts a domain to its ASCII form. emailToAscii converts only
 * the part after "@". Refused input raises IdnaError, which carries the library's numeric code and
 * its text. The C entry points idn_toascii and idn_email_toascii return a string the caller frees,
 * or null, and report the failure code through idn_errno; idn_strerror maps a code to its text.
 */
#include "util/idn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using tavro::idn::emailToAscii;
using tavro::idn::IdnaError;
using tavro::idn::toAscii;

TEST(Idn, ConvertsDomainsAndOnlyTheDomainPartOfAddresses) {
    EXPECT_EQ("xn--bcher-kva.de", toAscii("b\xC3\xBC" "cher.de"));
    // Upper-case input gives the same lower-case ACE label as the line above, while a pure-ASCII
    // name keeps its case, so case folding applies only to names that need encoding.
    EXPECT_EQ("xn--bcher-kva.de", toAscii("B\xC3\x9C" "CHER.de"));
    EXPECT_EQ("Example.COM", toAscii("Example.COM"));  // ASCII is left as given
    // A trailing dot and an underscore both pass through unchanged here, though isHostName refuses
    // both.
    EXPECT_EQ("mail.example.com.", toAscii("mail.example.com."));
    EXPECT_EQ("under_score.example", toAscii("under_score.example"));

    // The local part is kept byte for byte, even when it is not ASCII.
    EXPECT_EQ("J\xC3\xB6rg.M@xn--bcher-kva.de", emailToAscii("J\xC3\xB6rg.M@b\xC3\xBC" "cher.de"));
    // Without an "@" there is no domain to convert, so the text comes back as given rather than
    // throwing; the C form below returns null for the same input.
    EXPECT_EQ("no-at-sign", emailToAscii("no-at-sign"));
}

TEST(Idn, RefusedNamesThrowWithTheLibraryCode) {
    struct Case {
        std::string name;
        int code;
        const char* text;
    };
    // Each refused name must report exactly the code and text paired with it here, and the same
    // name after "user@" must also throw.
    const Case cases[] = {
        {std::string(64, 'a') + ".com", 5, "Invalid length"},
        {"a..b", 5, "Invalid length"},
        {"\xFF\xFE.com", 9, "Iconv error"},
        // Names that would leave their directory or split a table line.
        {"", 5, "Invalid length"},
        {".", 5, "Invalid length"},
        {"..", 5, "Invalid length"},
        {"../etc", 5, "Invalid length"},
        {"a/b", 3, "Contains non-LDH characters"},
        {"a\xEF\xBC\x8F" "b.com", 3, "Contains non-LDH characters"},  // fullwidth solidus maps to "/"
        {"a b.com", 3, "Contains non-LDH characters"},
        {"a.com\nother.com", 3, "Contains non-LDH characters"},
        {"a\tb.com", 3, "Contains non-LDH characters"},
        {std::string("a.com\0.evil", 11), 3, "Contains non-LDH characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Reaching the next line means the name was accepted, which is itself the failure.
            std::string got = toAscii(c.name);
            ADD_FAILURE() << "converted to " << got;
        } catch (const IdnaError& e) {
            EXPECT_EQ(c.code, e.code());
            EXPECT_STREQ(c.text, e.what());
        }
        EXPECT_THROW(emailToAscii("user@" + c.name), IdnaError);
    }
}

TEST(Idn, AddressesWithBlanksOrControlCharactersAreRefused) {
    for (const char* address : {"us er@example.com", "user\n@example.com", "user\r\nX@example.com", "a\tb"}) {
        SCOPED_TRACE(address);
        EXPECT_THROW(emailToAscii(address), IdnaError);
        // The C form must return null for these addresses; any string it does return is printed as
        // the failure and then freed.
        char* c = idn_email_toascii(address);
        if (c) ADD_FAILURE() << c;
        free(c);
    }
}

TEST(IdnC, ResultsAndErrorCodes) {
    char* name = idn_toascii("b\xC3\xBC" "cher.de");
    EXPECT_STREQ("xn--bcher-kva.de", name);
    free(name);

    char* address = idn_email_toascii("info@b\xC3\xBC" "cher.de");
    EXPECT_STREQ("info@xn--bcher-kva.de", address);
    free(address);

    // idn_errno is cleared first so the codes checked below come only from these calls.
    idn_errno = 0;
    EXPECT_EQ(nullptr, idn_toascii("a..b"));
    EXPECT_EQ(5, idn_errno);
    EXPECT_EQ(nullptr, idn_email_toascii("x@a/b"));
    EXPECT_EQ(3, idn_errno);

    // A sentinel value shows that an address without "@" returns null without writing idn_errno.
    idn_errno = 42;
    EXPECT_EQ(nullptr, idn_email_toascii("no-at-sign"));
    EXPECT_EQ(42, idn_errno);  // untouched without "@"

    EXPECT_STREQ("Success", idn_strerror(0));
    EXPECT_STREQ("Stringprep error", idn_strerror(1));
    EXPECT_STREQ("ACE prefix found", idn_strerror(8));
    EXPECT_STREQ("Cannot allocate buffer", idn_strerror(201));
    // Both 202 and the negative code fall back to "Unknown error", while 201 still has its own
    // text.
    EXPECT_STREQ("Unknown error", idn_strerror(202));
    EXPECT_STREQ("Unknown error", idn_strerror(-1));
}

}  // namespace
