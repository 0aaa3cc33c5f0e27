// What the service answers Postfix for one SPF result under a behaviour:
// the whole table of behaviours 0-6 against the results, in one pure
// function that knows nothing of libspf2 or the protocol. Never throws.
#pragma once

#include <string>

#include "spf/spf_settings.h"

namespace boxwarden::spf {

enum class SpfResult { Pass, Fail, SoftFail, Neutral, None, TempError, PermError };

// What one check found. checked is false when libspf2 gave no result at all
// (a broken request or an internal failure): that is treated as a
// temporary problem, never as a verdict on the mail.
struct SpfOutcome {
    bool checked = false;
    SpfResult result = SpfResult::None;
    std::string header;       // the whole "Received-SPF: ..." line
    std::string explanation;  // the expanded explanation, when one was made
    std::string comment;      // libspf2's reason, for SMTP
};

const char* resultName(SpfResult result);

// The action for Postfix: "DUNNO", "PREPEND Received-SPF: ...", "550 5.7.1
// ..." or "451 4.4.3 ...". Texts are made single-line and printable.
std::string decide(Behavior behavior, const SpfOutcome& outcome);

}  // namespace boxwarden::spf
