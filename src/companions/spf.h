// The SPF policy files under /etc/kvo-spf, one value each, read by the SPF
// checker that runs beside Postfix. Server-wide mail configuration, hence
// here with the other settings rather than in src/storage. Each file is
// replaced whole through a temporary file, so a failed write leaves the old
// value. Plain functions: 0 or -1, warnings through messlog.
#pragma once

namespace tavro::mail::spf {

inline constexpr const char* kBehaviorFile = "/etc/kvo-spf/spfbehavior";
inline constexpr const char* kRulesFile = "/etc/kvo-spf/spfrules";
inline constexpr const char* kGuessFile = "/etc/kvo-spf/spfguess";
inline constexpr const char* kExpFile = "/etc/kvo-spf/spfexp";

}  // namespace tavro::mail::spf

// Writes each value that is not null to its file, in the order of the
// arguments; stops at the first failure with -1. A value with a line break or
// another control character refuses the whole call before anything is written.
int update_spf(const char* behavior, const char* rules, const char* guess, const char* exp);
// Replaces the file at path with value, written byte for byte without a
// newline. 0, or -1.
int update_spf_file_and_parameter(const char* path, const char* value);
