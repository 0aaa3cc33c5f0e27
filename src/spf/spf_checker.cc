#include "spf/spf_checker.h"

// libspf2's headers use these types without including them.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

extern "C" {
#include <spf2/spf.h>
}

namespace boxwarden::spf {

namespace {

struct ResponseFree {
    void operator()(SPF_response_t* response) const { SPF_response_free(response); }
};
using ResponsePtr = std::unique_ptr<SPF_response_t, ResponseFree>;
struct RequestFree {
    void operator()(SPF_request_t* request) const { SPF_request_free(request); }
};
using RequestPtr = std::unique_ptr<SPF_request_t, RequestFree>;

constexpr const char* kRecordVersion = "v=spf1";

std::string text(const char* value) { return value ? value : ""; }

bool toResult(SPF_result_t in, SpfResult& out) {
    switch (in) {
        case SPF_RESULT_PASS: out = SpfResult::Pass; return true;
        case SPF_RESULT_FAIL: out = SpfResult::Fail; return true;
        case SPF_RESULT_SOFTFAIL: out = SpfResult::SoftFail; return true;
        case SPF_RESULT_NEUTRAL: out = SpfResult::Neutral; return true;
        case SPF_RESULT_NONE: out = SpfResult::None; return true;
        case SPF_RESULT_TEMPERROR: out = SpfResult::TempError; return true;
        case SPF_RESULT_PERMERROR: out = SpfResult::PermError; return true;
        default: return false;
    }
}

// A guess may be written with or without the version; libspf2 needs it.
std::string guessRecord(const std::string& guess) {
    if (guess.compare(0, 6, kRecordVersion) == 0) return guess;
    return std::string(kRecordVersion) + " " + guess;
}

// An explanation is an SPF macro-string, in which libspf2 takes a literal
// blank for the end of the string; "%_" is the macro for a blank.
std::string explanationMacro(const std::string& exp) {
    std::string out;
    for (const char c : exp) {
        if (c == ' ') out += "%_";
        else out += c;
    }
    return out;
}

// libspf2 leaves the result unset when the record could not be fetched:
// a DNS failure is temperror, a domain with no SPF record is none. Those
// results get the header RFC 7208 9.1 describes, which libspf2 makes only
// for the results it sets itself.
SpfOutcome outcomeOf(SPF_request_t* request, SPF_response_t* response, SPF_errcode_t err,
                     const Identity& identity, const std::string& from) {
    SpfOutcome outcome;
    if (!response) return outcome;
    if (toResult(SPF_response_result(response), outcome.result)) {
        outcome.checked = true;
        outcome.header = text(SPF_response_get_received_spf(response));
        outcome.explanation = text(SPF_response_get_explanation(response));
        outcome.comment = text(SPF_response_get_smtp_comment(response));
        return outcome;
    }
    if (err != SPF_E_DNS_ERROR && err != SPF_E_NOT_SPF) return outcome;
    outcome.checked = true;
    outcome.result = err == SPF_E_DNS_ERROR ? SpfResult::TempError : SpfResult::None;
    const std::string domain = from.substr(from.rfind('@') + 1);
    outcome.comment = err == SPF_E_DNS_ERROR ? "DNS lookup problem for " + domain
                                             : "domain of " + domain + " does not provide an SPF record";
    outcome.header = std::string("Received-SPF: ") + resultName(outcome.result) + " (" +
                     text(SPF_request_get_rec_dom(request)) + ": " + outcome.comment + ") client-ip=" +
                     identity.clientAddress + "; envelope-from=" + from + "; helo=" + identity.helo + ";";
    return outcome;
}

void logMessage(int priority, const char* message) {
    syslog(priority, "libspf2: %s", message ? message : "");
}
// The attribute, not [[noreturn]]: clang takes it as part of the type libspf2 declares.
__attribute__((noreturn)) void onError(const char*, int, const char* message) {
    logMessage(LOG_ERR, message);
    // libspf2 gives up here (out of memory); Postfix reconnects to a new process.
    _exit(1);
}
void onWarning(const char*, int, const char* message) { logMessage(LOG_WARNING, message); }
void onQuiet(const char*, int, const char*) {}

}  // namespace

void routeLibraryMessages() {
    SPF_error_handler = onError;
    SPF_warning_handler = onWarning;
    SPF_info_handler = onQuiet;
    SPF_debug_handler = onQuiet;
}

void SpfChecker::ServerFree::operator()(SPF_server_struct* server) const { SPF_server_free(server); }

SpfChecker::SpfChecker() = default;
SpfChecker::~SpfChecker() = default;

std::string SpfChecker::configure(const std::string& rules, const std::string& exp) {
    if (server_ && rules == rules_ && exp == exp_) return {};
    server_.reset(SPF_server_new(SPF_DNS_CACHE, 0));
    rules_ = rules;
    exp_ = exp;
    rulesValid_ = false;
    if (!server_) return "cannot set up libspf2";
    std::string warning;
    if (!rules.empty()) {
        SPF_response_t* raw = nullptr;
        const SPF_errcode_t err = SPF_server_set_localpolicy(server_.get(), rules.c_str(), 0, &raw);
        ResponsePtr response(raw);
        // Compiled here only to be checked; check() applies them itself.
        if (err != SPF_E_SUCCESS) warning = "spfrules ignored: " + text(SPF_strerror(err));
        rulesValid_ = err == SPF_E_SUCCESS;
    }
    if (!exp.empty()) {
        SPF_response_t* raw = nullptr;
        const SPF_errcode_t err =
            SPF_server_set_explanation(server_.get(), explanationMacro(exp).c_str(), &raw);
        ResponsePtr response(raw);
        if (err != SPF_E_SUCCESS)
            warning += (warning.empty() ? "" : "; ") + std::string("spfexp ignored: ") + text(SPF_strerror(err));
    }
    return warning;
}

SpfOutcome SpfChecker::check(const Identity& identity, const std::string& guess) {
    if (!server_) configure(rules_, exp_);
    if (!server_) return {};
    RequestPtr request(SPF_request_new(server_.get()));
    if (!request) return {};
    const bool v6 = identity.clientAddress.find(':') != std::string::npos;
    const SPF_errcode_t addressErr = v6 ? SPF_request_set_ipv6_str(request.get(), identity.clientAddress.c_str())
                                        : SPF_request_set_ipv4_str(request.get(), identity.clientAddress.c_str());
    if (addressErr != SPF_E_SUCCESS) return {};
    if (!identity.helo.empty()) SPF_request_set_helo_dom(request.get(), identity.helo.c_str());
    // The null sender is checked as postmaster at its HELO name (RFC 7208 2.4).
    // With neither, nothing names a domain: no SPF result, and no header.
    if (identity.sender.empty() && identity.helo.empty()) {
        SpfOutcome none;
        none.checked = true;
        return none;
    }
    const std::string from = identity.sender.empty() ? "postmaster@" + identity.helo : identity.sender;
    if (SPF_request_set_env_from(request.get(), from.c_str()) != 0) return {};

    SPF_response_t* raw = nullptr;
    SPF_errcode_t err = SPF_request_query_mailfrom(request.get(), &raw);
    ResponsePtr response(raw);
    SpfOutcome outcome = outcomeOf(request.get(), response.get(), err, identity, from);
    if (!guess.empty() && outcome.checked && outcome.result == SpfResult::None) {
        raw = nullptr;
        err = SPF_request_query_fallback(request.get(), &raw, guessRecord(guess).c_str());
        ResponsePtr guessed(raw);
        // A guess libspf2 cannot read leaves the domain's own result, none.
        SpfOutcome byGuess = outcomeOf(request.get(), guessed.get(), err, identity, from);
        if (byGuess.checked) outcome = byGuess;
    }
    // The local rules stand before the record's final "all": where the
    // record (or the guess) did not pass the client, a rule that passes it
    // decides. libspf2's own local policy is not used: when none of its
    // mechanisms matches, it ends the check with neutral.
    const bool denied = outcome.checked && (outcome.result == SpfResult::Fail ||
                                            outcome.result == SpfResult::SoftFail ||
                                            outcome.result == SpfResult::Neutral);
    if (denied && rulesValid_) {
        raw = nullptr;
        err = SPF_request_query_fallback(request.get(), &raw, (std::string(kRecordVersion) + " " + rules_).c_str());
        ResponsePtr local(raw);
        if (local && SPF_response_result(local.get()) == SPF_RESULT_PASS)
            return outcomeOf(request.get(), local.get(), err, identity, from);
    }
    return outcome;
}

}  // namespace boxwarden::spf
