/*
 * Collects bytes in pending_, cuts them at each '\n' and stores each name=value line in request_
 * until an empty line ends the request. complete_ then holds further feeding until take() clears
 * it, and the bytes after the request wait in pending_ for next(). An error is sticky: the buffer
 * is emptied and every later call reports Error.
 */
#include "spf/policy_request.h"

#include <utility>

namespace boxwarden::spf {

RequestReader::State RequestReader::fail(std::string why) {
    error_ = std::move(why);
    pending_.clear();
    return State::Error;
}

RequestReader::State RequestReader::feed(std::string_view bytes) {
    if (!error_.empty()) return State::Error;
    // A finished request must be taken first; until then feed reports Complete.
    if (complete_) return State::Complete;
    pending_.append(bytes.data(), bytes.size());
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = pending_.find('\n', start);
        if (end == std::string::npos) break;
        // The length excludes the '\n', so a line of exactly kMaxLine bytes still passes.
        if (end - start > kMaxLine) return fail("request line longer than " + std::to_string(kMaxLine) + " bytes");
        std::string_view line(pending_.data() + start, end - start);
        start = end + 1;
        if (line.empty()) {
            complete_ = true;
            pending_.erase(0, start);
            return State::Complete;
        }
        const std::size_t equals = line.find('=');
        // "=x" fails, while "name=" is kept with an empty value.
        if (equals == std::string_view::npos || equals == 0) return fail("request line without name=value");
        // Lines are counted, not distinct names, so 101 lines fail even when repeats leave fewer
        // entries.
        if (++attributes_ > kMaxAttributes)
            return fail("request with more than " + std::to_string(kMaxAttributes) + " attributes");
        // A repeated name keeps its first value, as Postfix never sends one twice.
        request_.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
    }
    pending_.erase(0, start);
    // Bounds a tail that has no newline yet, so an endless line fails before its end arrives.
    if (pending_.size() > kMaxLine) return fail("request line longer than " + std::to_string(kMaxLine) + " bytes");
    return State::Incomplete;
}

// Resets the count and complete_ so that next() can parse the buffered rest.
PolicyRequest RequestReader::take() {
    PolicyRequest out;
    out.swap(request_);
    attributes_ = 0;
    complete_ = false;
    return out;
}

std::string formatResponse(const std::string& action) { return "action=" + action + "\n\n"; }

std::string attribute(const PolicyRequest& request, const std::string& name) {
    const auto it = request.find(name);
    return it == request.end() ? std::string() : it->second;
}

}  // namespace boxwarden::spf
