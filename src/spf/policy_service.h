// One connection's policy service: answers each request from Postfix with
// the action the SPF settings ask for. It skips what needs no check
// (another protocol stage, an authenticated client), reads the settings
// afresh for each message, and answers the further recipients of a message
// without checking again. Never throws for a request's content.
#pragma once

#include <functional>
#include <string>

#include "spf/policy_request.h"
#include "spf/spf_checker.h"
#include "spf/spf_settings.h"

namespace boxwarden::spf {

// Where the service's notes go: a syslog priority and one line.
using LogSink = std::function<void(int priority, const std::string& line)>;

class PolicyService {
public:
    explicit PolicyService(LogSink log);
    // The action for one request.
    std::string answer(const PolicyRequest& request);

private:
    std::string check(const PolicyRequest& request, const SpfSettings& settings);
    void warnOnce(std::string& last, const std::string& now, const std::string& line);

    LogSink log_;
    SpfChecker checker_;
    std::string instance_;  // the message the last answer was for
    std::string action_;    // and that answer
    std::string warnedBehavior_;
    std::string warnedUnreadable_;
    std::string warnedSettings_;
};

}  // namespace boxwarden::spf
