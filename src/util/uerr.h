// The error stream uerr: every character goes to standard error at once, and
// each completed (flushed) line is copied to standard output, so the panel
// sees every error on both streams.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

namespace tavro {

class UtilityErrorStreamBuf : public std::streambuf {
public:
    ~UtilityErrorStreamBuf() override;

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    std::string pending_;  // text written since the last flush
};

class UtilityErrorStream : public std::ostream {
public:
    UtilityErrorStream();
    ~UtilityErrorStream() override;

private:
    UtilityErrorStreamBuf buf_;
};

extern UtilityErrorStream uerr;

}  // namespace tavro
