// Failures of the Postfix side: lookup tables (PostfixDatabaseError) and the
// Postfix configuration (PostfixConfigurationError); PostfixError catches both.
#pragma once

#include <stdexcept>
#include <string>

namespace tavro::mail::postfix {

class PostfixError : public std::runtime_error {
public:
    explicit PostfixError(const std::string& message) : std::runtime_error(message) {}
};

class PostfixDatabaseError : public PostfixError {
public:
    explicit PostfixDatabaseError(const std::string& message) : PostfixError(message) {}
};

class PostfixConfigurationError : public PostfixError {
public:
    explicit PostfixConfigurationError(const std::string& message) : PostfixError(message) {}
};

}  // namespace tavro::mail::postfix
