/*
 * Checks the string helpers against tables of cases: splitting into null-terminated char** arrays,
 * growing such arrays, trimming and lowercasing in place, formatted allocation, and shell quoting.
 * Each row runs under a trace or streamed text, so a failure names its input. Shell quoting is
 * checked two ways: against the exact expected escapes, and by handing the quoted text to /bin/sh
 * and comparing what it prints back.
 */
#include "util/strings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/sandbox_env.h"

namespace {

// Stops at the first null entry. A null array gives an empty vector, so a missing result fails the
// comparison instead of crashing.
std::vector<std::string> toVector(char** array) {
    std::vector<std::string> v;
    for (char** p = array; p && *p; ++p) v.emplace_back(*p);
    return v;
}

TEST(StringSplit, Tokens) {
    struct Case {
        const char* text;
        const char* delimiters;
        std::vector<std::string> tokens;
    };
    // A text made only of delimiters yields one empty token, the same as empty input. For example,
    // ",,," gives {""}.
    const Case cases[] = {
        {"a,b", ",", {"a", "b"}},
        {"a, b ,,c", ", ", {"a", "b", "c"}},  // runs of delimiters give no empty tokens
        {",, a", ", ", {"a"}},                // leading delimiters skipped
        {"a,", ",", {"a", ""}},               // trailing delimiter: final empty token
        {"a, ,", ", ", {"a", ""}},
        {"", ",", {""}},
        {",,,", ",", {""}},
        {"single", ",", {"single"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        StringArray tokens(string_split(c.text, c.delimiters));
        // ASSERT leaves the whole test, so a null result here also skips the rows after it.
        ASSERT_NE(nullptr, tokens.get());
        EXPECT_EQ(c.tokens, toVector(tokens.get()));
    }
}

TEST(StringArrays, AppendToNullAndFree) {
    // Passing a null array starts a new one holding just "one".
    char** array = string_to_mas(nullptr, "one");
    ASSERT_NE(nullptr, array);
    array = string_to_mas(array, "two");
    ASSERT_NE(nullptr, array);
    StringArray owned(array);
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), toVector(owned.get()));
    // Freeing a null array must be accepted without effect.
    free_array(nullptr);
}

TEST(Trim, InPlace) {
    struct Case {
        const char* text;
        const char* trimmed;
    };
    const Case cases[] = {
        {"  value \t\r\n", "value"}, {"value", "value"}, {" inner  space ", "inner  space"}, {" \n\t ", ""}, {"", ""},
    };
    for (const Case& c : cases) {
        std::string buf = c.text;
        // &buf[0] gives a writable copy of the text. The returned pointer is compared as a C
        // string, so it may point inside buf.
        EXPECT_STREQ(c.trimmed, tavro_trim(&buf[0])) << c.text;
    }
}

TEST(LowerCase, InPlaceAndCopy) {
    std::string buf = "MiXeD.Example.COM-1";
    EXPECT_STREQ("mixed.example.com-1", strtolower(&buf[0]));
    EXPECT_EQ(nullptr, strtolower(nullptr));
    // Bytes above ASCII are left as they are (UTF-8 must not be mangled).
    const char* utf8 = "B\xC3\x9C" "CHER";
    char* copy = strtolower_dynamic(utf8);
    EXPECT_STREQ("b\xC3\x9C" "cher", copy);
    // The copying variant must leave its source unchanged.
    EXPECT_STREQ("B\xC3\x9C" "CHER", utf8);
    free(copy);
    EXPECT_EQ(nullptr, strtolower_dynamic(nullptr));
}

TEST(AsprintfSafe, Formats) {
    char* s = asprintf_safe("%s@%s:%d", "user", "example.com", 25);
    EXPECT_STREQ("user@example.com:25", s);
    free(s);
}

TEST(ShQuote, Classes) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    // A newline is wrapped in single quotes rather than backslashed, because sh removes a
    // backslash-newline pair. Bytes above ASCII and characters like ! pass through unchanged.
    const Case cases[] = {
        {"", ""},
        {"plain-text_1.2,3=4%", "plain-text_1.2,3=4%"},
        {"a b", "a\\ b"},
        {"a\nb", "a'\n'b"},
        {"wow!", "wow!"},
        {"tab\there", "tab\\\there"},
        {"$(id);`id`|&<>", "\\$\\(id\\)\\;\\`id\\`\\|\\&\\<\\>"},
        {"'\"\\", "\\'\\\"\\\\"},
        {"*?[~#", "\\*\\?\\[\\~\\#"},
        {"\xC3\xBC", "\xC3\xBC"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.quoted, tavro::sh_quote(c.text)) << c.text;
}

TEST(ShQuote, SurvivesARealShell) {
    const std::string texts[] = {
        "a b\tc",
        "line one\nline two\n",
        "Out of office! Back on Monday.",
        "$HOME `id` $(id) ; | & < > ( ) * ? [a] ~user #x 'single' \"double\" back\\slash",
        "{a,b} x=y ^caret %s",
        "-n",
        "\xC3\xBC\xE2\x82\xAC",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // printf '%s' prints its argument verbatim. echo would treat "-n" as an option and could
        // interpret backslashes.
        auto r = boxwarden::test::runProgram({"/bin/sh", "-c", "printf '%s' " + tavro::sh_quote(text)});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(text, r.out);
    }
    // Twice quoted, the text survives two rounds of shell parsing.
    const std::string message = "Mailbox full; try later ($5 fee) & don't";
    auto r = boxwarden::test::runProgram(
        {"/bin/sh", "-c", "eval printf \"'%s'\" " + tavro::sh_quote(tavro::sh_quote(message))});
    EXPECT_EQ(message, r.out) << r.err;
}

}  // namespace
