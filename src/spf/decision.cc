/*
 * Turns one behaviour level and one SPF outcome into the single action line Postfix reads. The
 * checks run in a fixed order: checks off, then no result at all, then temperror, then the
 * per-result rejection table, and finally the header or a plain DUNNO. The two deferral steps come
 * first, so a temporary problem under a deferring behaviour is never rejected. The comparisons
 * treat the behaviour constants as ordered, so a higher level defers or rejects at least as much
 * as a lower one.
 */
#include "spf/decision.h"

namespace boxwarden::spf {

namespace {

// The action is one protocol line; whatever DNS put into the texts must not
// end it or add another.
std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // The unsigned cast keeps bytes above 0x7f, such as UTF-8, from being blanked; only C0
        // controls and DEL become a blank, so "a\r\nb" becomes "a  b".
        const auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7f) ? ' ' : c;
    }
    return out;
}

// Pass and TempError never reject here; a deferrable TempError has already been answered by
// decide. None and PermError reject only at kRejectAllButPass or above.
bool rejects(Behavior behavior, SpfResult result) {
    switch (result) {
        case SpfResult::Pass:
        case SpfResult::TempError:
            return false;
        case SpfResult::Fail:
            return behavior >= kRejectFail;
        case SpfResult::SoftFail:
            return behavior >= kRejectSoftfail;
        case SpfResult::Neutral:
            return behavior >= kRejectNeutral;
        case SpfResult::None:
        case SpfResult::PermError:
            return behavior >= kRejectAllButPass;
    }
    // Reached only for a value outside the enum, which never rejects.
    return false;
}

}  // namespace

const char* resultName(SpfResult result) {
    switch (result) {
        case SpfResult::Pass: return "pass";
        case SpfResult::Fail: return "fail";
        case SpfResult::SoftFail: return "softfail";
        case SpfResult::Neutral: return "neutral";
        case SpfResult::None: return "none";
        case SpfResult::TempError: return "temperror";
        case SpfResult::PermError: return "permerror";
    }
    return "none";
}

std::string decide(Behavior behavior, const SpfOutcome& outcome) {
    if (behavior == kNoChecks) return "DUNNO";
    if (!outcome.checked) {
        return behavior >= kDeferOnDnsError ? "451 4.4.3 SPF check not possible now, try again later" : "DUNNO";
    }
    // A TempError under a lower behaviour falls through, and rejects() never refuses it, so it
    // ends as PREPEND or DUNNO.
    if (outcome.result == SpfResult::TempError && behavior >= kDeferOnDnsError) {
        const std::string why = outcome.comment.empty() ? "DNS lookup problem" : outcome.comment;
        return "451 4.4.3 SPF temporary error: " + printable(why);
    }
    if (rejects(behavior, outcome.result)) {
        std::string why = outcome.explanation;
        if (why.empty()) why = outcome.comment;
        // The reason falls back from explanation to comment to the result name, e.g. "550 5.7.1
        // SPF check result is fail".
        if (why.empty()) why = std::string("SPF check result is ") + resultName(outcome.result);
        return "550 5.7.1 " + printable(why);
    }
    // An outcome checked with no header, such as a request naming no domain, adds nothing.
    if (outcome.header.empty()) return "DUNNO";
    return "PREPEND " + printable(outcome.header);
}

}  // namespace boxwarden::spf
