/*
 * Answers each request by first filtering out those that need no check, then reusing the cached
 * action for the same message instance, and otherwise reading the settings and running a check.
 * Settings problems are logged through warnOnce, once per distinct text. check() reconfigures the
 * checker, runs it, turns the outcome into an action and logs one summary line.
 */
#include "spf/policy_service.h"

#include <syslog.h>

#include <utility>

namespace boxwarden::spf {

namespace {

constexpr const char* kDunno = "DUNNO";
constexpr const char* kPrepend = "PREPEND ";

// A search starting only at position 0 matches a prefix, never a later occurrence.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

PolicyService::PolicyService(LogSink log) : log_(std::move(log)) {}

// An empty value returns without clearing last, so the same problem that vanishes and reappears is
// not logged again.
void PolicyService::warnOnce(std::string& last, const std::string& now, const std::string& line) {
    if (now.empty() || now == last) return;
    last = now;
    log_(LOG_WARNING, line);
}

std::string PolicyService::answer(const PolicyRequest& request) {
    if (attribute(request, "request") != "smtpd_access_policy") return kDunno;
    // The check belongs with the recipients, where a rejection is per message.
    if (attribute(request, "protocol_state") != "RCPT") return kDunno;
    // Authenticated clients are passed without a check.
    if (!attribute(request, "sasl_username").empty()) return kDunno;
    const std::string instance = attribute(request, "instance");
    // An empty instance never matches the cache, so such requests are always checked.
    if (!instance.empty() && instance == instance_) {
        // The header is in place once; a refusal stands for every recipient.
        return startsWith(action_, kPrepend) ? kDunno : action_;
    }
    const SpfSettings settings = readSettings();
    warnOnce(warnedBehavior_, settings.badBehavior,
             "spfbehavior '" + settings.badBehavior + "' is not a number: SPF checks are off");
    warnOnce(warnedUnreadable_, settings.unreadable, "cannot read the SPF settings (taken as unset): " + settings.unreadable);
    // Even with checks off, the answer is cached for the instance.
    std::string action = settings.behavior == kNoChecks ? kDunno : check(request, settings);
    instance_ = instance;
    action_ = action;
    return action;
}

std::string PolicyService::check(const PolicyRequest& request, const SpfSettings& settings) {
    // The problem text serves both as the repeat key and as the logged line; it is empty when
    // nothing went wrong.
    const std::string problem = checker_.configure(settings.rules, settings.exp);
    warnOnce(warnedSettings_, problem, problem);
    const Identity identity{attribute(request, "client_address"), attribute(request, "helo_name"),
                            attribute(request, "sender")};
    const SpfOutcome outcome = checker_.check(identity, settings.guess);
    const std::string action = decide(settings.behavior, outcome);
    log_(LOG_INFO, std::string(outcome.checked ? resultName(outcome.result) : "no result") + " for sender=<" +
                       identity.sender + "> helo=<" + identity.helo + "> client=" + identity.clientAddress +
                       ": " + action.substr(0, action.find(' ')));
    return action;
}

}  // namespace boxwarden::spf
