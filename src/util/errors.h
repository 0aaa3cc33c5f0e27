// The exception family of the object layers: system errors carrying errno,
// unsupported requests, an optional stack-trace mix-in, and the printing of
// an escaped exception as a "Fatal error: " line on the error stream.
#pragma once

#include <execinfo.h>

#include <cstddef>
#include <exception>
#include <ostream>
#include <stdexcept>
#include <string>

namespace tavro {

// A failed system call: message plus error number. Error number 0 means the
// errno current at construction, captured before anything can change it.
class SystemError : public std::runtime_error {
public:
    SystemError(const std::string& message, int errnum = 0);
    const char* what() const noexcept override;
    int code() const noexcept { return errnum_; }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
    int errnum_;
    mutable std::string full_;  // filled by the first what(), then fixed
};

// One class per error number callers want to catch by type.
template <int N>
class ExSystemError : public SystemError {
public:
    explicit ExSystemError(const std::string& message) : SystemError(message, N) {}
};

// A request the mail system cannot carry out.
class NotSupportedError : public std::runtime_error {
public:
    explicit NotSupportedError(const std::string& what)
        : std::runtime_error(what + " isn't supported") {}
};

// Throws ExSystemError<N> for EPERM, ENOENT, EINTR, ECHILD and EAGAIN, else a
// plain SystemError (errnum 0 again meaning the current errno).
[[noreturn]] void throwSystemError(const std::string& message, int errnum = 0);

// Stack-trace mix-in: captures up to kMaxFrames return addresses at
// construction; symbol texts are computed at most once, on first printing.
class Traceback {
public:
    static constexpr int kMaxFrames = 11;
    explicit Traceback(int skip = 0);
    virtual ~Traceback();
    Traceback(const Traceback& other);
    Traceback& operator=(const Traceback&) = delete;

private:
    friend std::ostream& operator<<(std::ostream& os, const Traceback& tb);
    unsigned frames_ = 0;
    unsigned skip_ = 0;
    void* addresses_[kMaxFrames] = {};
    mutable char** symbols_ = nullptr;  // owned (malloc'd by backtrace_symbols)
};

std::ostream& operator<<(std::ostream& os, const Traceback& tb);

// The source-form name of a type, or the raw name if demangling fails.
std::string demangle(const char* mangled);

void reportExceptionImpl(const std::exception& e);

// Prints e to uerr exactly as main does, without ending the run.
template <class E>
void reportException(const E& e) {
    reportExceptionImpl(e);
}

void reportUntypedException();

}  // namespace tavro
