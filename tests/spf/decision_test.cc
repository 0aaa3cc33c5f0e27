// The answer for a behaviour and an SPF result, beyond the table that
// tests/spf/policy_postfix_test.py runs through Postfix: what libspf2 could
// not decide, permerror, the texts of a rejection, and the behaviour file.
#include <gtest/gtest.h>

#include "spf/decision.h"

namespace {

using namespace boxwarden::spf;

// Builds a checked outcome whose header is "Received-SPF: " plus the result's name plus " (x)", so
// a test can match the exact PREPEND answer; explanation and comment stay empty unless given,
// which lets a test reach each fallback text.
SpfOutcome outcome(SpfResult result, std::string explanation = "", std::string comment = "") {
    SpfOutcome o;
    o.checked = true;
    o.result = result;
    o.header = std::string("Received-SPF: ") + resultName(result) + " (x)";
    o.explanation = std::move(explanation);
    o.comment = std::move(comment);
    return o;
}

TEST(Decision, NoResultNeverFailsMailBelowTwo) {
    // At kHeaderOnly an outcome that was never checked gives DUNNO; at each stricter behaviour
    // listed it must begin with a 451 4.4.3 temporary refusal (rfind at position 0 tests a
    // prefix).
    const SpfOutcome broken;  // libspf2 gave nothing
    EXPECT_EQ("DUNNO", decide(kHeaderOnly, broken));
    for (Behavior b : {kDeferOnDnsError, kRejectFail, kRejectAllButPass})
        EXPECT_EQ(0u, decide(b, broken).rfind("451 4.4.3 ", 0)) << b;
}

TEST(Decision, PermerrorRejectedOnlyAtSix) {
    EXPECT_EQ("PREPEND Received-SPF: permerror (x)", decide(kRejectNeutral, outcome(SpfResult::PermError)));
    EXPECT_EQ(0u, decide(kRejectAllButPass, outcome(SpfResult::PermError)).rfind("550 5.7.1 ", 0));
}

// The refusal uses the explanation, else the comment, else "SPF check result is fail"; LF, CR and
// DEL each become one space, so "a\nb\rc\x7f" gives "a b c ".
TEST(Decision, RejectionText) {
    const struct {
        SpfOutcome in;
        const char* want;
    } cases[] = {
        {outcome(SpfResult::Fail, "1.2.3.4 may not send", "reason"), "550 5.7.1 1.2.3.4 may not send"},
        {outcome(SpfResult::Fail, "", "reason"), "550 5.7.1 reason"},
        {outcome(SpfResult::Fail), "550 5.7.1 SPF check result is fail"},
        // DNS text must not end the protocol line or start another.
        {outcome(SpfResult::Fail, "a\nb\rc\x7f"), "550 5.7.1 a b c "},
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, decide(kRejectAllButPass, c.in));
    SpfOutcome header = outcome(SpfResult::Pass);
    // A line break inside the header is likewise turned into a space before the header is
    // prepended.
    header.header = "Received-SPF: pass\n(x)";
    EXPECT_EQ("PREPEND Received-SPF: pass (x)", decide(kHeaderOnly, header));
}

// Whitespace and a final newline around the number are accepted, and leading zeros are plain
// decimal ("06", "000"); anything above six, even past 64-bit range, clamps to kRejectAllButPass;
// empty text is kNoChecks without complaint; words, a minus sign or trailing letters set bad and
// give kNoChecks.
TEST(Decision, BehaviorFile) {
    const struct {
        const char* text;
        Behavior want;
        bool bad;
    } cases[] = {
        {"", kNoChecks, false},      {"3\n", kRejectFail, false},       {" 1 ", kHeaderOnly, false},
        {"06", kRejectAllButPass, false}, {"7", kRejectAllButPass, false},
        {"99999999999999999999", kRejectAllButPass, false},              {"000", kNoChecks, false},
        {"three", kNoChecks, true},  {"-1", kNoChecks, true},           {"3x", kNoChecks, true},
    };
    for (const auto& c : cases) {
        // bad starts as the opposite of the expected flag, so the check fails unless parseBehavior
        // writes it in both directions.
        bool bad = !c.bad;
        EXPECT_EQ(c.want, parseBehavior(c.text, bad)) << c.text;
        EXPECT_EQ(c.bad, bad) << c.text;
    }
}

}  // namespace
