// The reading side of Postfix's policy delegation protocol: "name=value"
// lines ended by an empty line make one request. The reader takes bytes as
// they arrive and hands back whole requests; it never holds more than one
// bounded request, so a peer that sends garbage or endless lines only gets a
// protocol error (the caller then drops the connection), never a crash.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace boxwarden::spf {

using PolicyRequest = std::map<std::string, std::string>;

// Longer than any attribute Postfix sends (a certificate subject is the
// longest), short enough that a hostile peer cannot make the service grow.
inline constexpr std::size_t kMaxLine = 4096;
inline constexpr std::size_t kMaxAttributes = 100;

class RequestReader {
public:
    enum class State { Incomplete, Complete, Error };

    // Feeds bytes; returns Complete as soon as one request is whole (take()
    // then returns it, and the rest of the bytes stays buffered for the next
    // call of next()), Error on a line or request over the bounds or a line
    // without "=" (error() says which).
    State feed(std::string_view bytes);
    // Continues with the bytes buffered after the last complete request.
    State next() { return feed({}); }
    PolicyRequest take();
    const std::string& error() const { return error_; }

private:
    State fail(std::string why);

    std::string pending_;  // bytes not yet parsed
    PolicyRequest request_;
    std::size_t attributes_ = 0;
    bool complete_ = false;
    std::string error_;
};

// The response line Postfix reads: "action=ACTION" and the empty line.
std::string formatResponse(const std::string& action);

// The attribute, or "" when the request has none.
std::string attribute(const PolicyRequest& request, const std::string& name);

}  // namespace boxwarden::spf
