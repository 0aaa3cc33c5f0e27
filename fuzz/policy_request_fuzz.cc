// Fuzz target for the policy protocol reader and the answer texts
// (src/spf/policy_request.cc, src/spf/decision.cc): whatever smtpd's end of
// the connection sends, fed in chunks whose sizes the input chooses, gives
// the same requests as in one piece, never a request over the bounds, and
// answers that are one protocol line.
//
// Input layout: first byte = chunk size (1-256), the rest = the bytes sent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "spf/decision.h"
#include "spf/policy_request.h"

namespace {

using boxwarden::spf::PolicyRequest;
using boxwarden::spf::RequestReader;

// The requests read, and whether the stream ended in a protocol error.
std::pair<std::vector<PolicyRequest>, bool> readAll(const std::string& bytes, std::size_t chunk) {
    RequestReader reader;
    std::vector<PolicyRequest> requests;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        RequestReader::State state = reader.feed(std::string_view(bytes).substr(at, chunk));
        while (state == RequestReader::State::Complete) {
            requests.push_back(reader.take());
            state = reader.next();
        }
        if (state == RequestReader::State::Error) return {requests, true};
    }
    return {requests, false};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::size_t chunk = static_cast<std::size_t>(data[0]) + 1;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    const auto pieces = readAll(bytes, chunk);
    const auto whole = readAll(bytes, bytes.size() + 1);
    if (pieces != whole) __builtin_trap();
    for (const PolicyRequest& request : whole.first) {
        if (request.size() > boxwarden::spf::kMaxAttributes) __builtin_trap();
        for (const auto& [name, value] : request) {
            if (name.empty() || name.size() + value.size() + 1 > boxwarden::spf::kMaxLine) __builtin_trap();
            if (name.find_first_of("=\n") != std::string::npos || value.find('\n') != std::string::npos)
                __builtin_trap();
            // Whatever a request carries into an answer stays one line.
            boxwarden::spf::SpfOutcome outcome;
            outcome.checked = true;
            outcome.result = boxwarden::spf::SpfResult::Fail;
            outcome.explanation = value;
            outcome.header = "Received-SPF: " + name;
            for (const auto behavior : {boxwarden::spf::kHeaderOnly, boxwarden::spf::kRejectFail}) {
                const std::string response =
                    boxwarden::spf::formatResponse(boxwarden::spf::decide(behavior, outcome));
                if (response.find('\n') != response.size() - 2) __builtin_trap();
            }
        }
    }
    return 0;
}
