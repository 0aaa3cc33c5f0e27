// The SPF settings boxwarden --update-spf writes under /etc/kvo-spf, read
// afresh for each message so that a change applies to the next one. Reading
// never fails: a missing or unreadable file is an empty value, and a
// behaviour that is no number is 0 (no checks) with a note saying so.
#pragma once

#include <string>

namespace boxwarden::spf {

// What a behaviour number asks (numbers above 6 act as 6).
enum Behavior {
    kNoChecks = 0,
    kHeaderOnly = 1,
    kDeferOnDnsError = 2,
    kRejectFail = 3,
    kRejectSoftfail = 4,
    kRejectNeutral = 5,
    kRejectAllButPass = 6,
};

struct SpfSettings {
    Behavior behavior = kNoChecks;
    std::string rules;  // local mechanisms, tried before a record's "all"
    std::string guess;  // the record for a domain that publishes none
    std::string exp;    // the explanation, with SPF macros
    // The behaviour file's text when it is not a number ("" otherwise).
    std::string badBehavior;
    // The files that exist but could not be read, with the reason ("" when none).
    std::string unreadable;
};

// The behaviour a file's text means; sets bad when it is not a number.
Behavior parseBehavior(const std::string& text, bool& bad);

// Reads the four files under /etc/kvo-spf.
SpfSettings readSettings();

}  // namespace boxwarden::spf
