// Conversion of internationalised domain names and addresses to their ASCII
// (IDNA) form through libidn. Results are also checked to be usable as one
// path component: no blank, control character or "/", and not "", "." or "..".
// Failures throw tavro::idn::IdnaError (the C-style idn_toascii returns
// null and sets idn_errno instead).
#pragma once

#include <exception>
#include <string>

namespace tavro::idn {

// A name that cannot be converted; carries the libidn result code.
class IdnaError : public std::exception {
public:
    explicit IdnaError(int code) : code_(code) {}
    int code() const noexcept { return code_; }
    const char* what() const noexcept override;

private:
    int code_;
};

// The ASCII form of a UTF-8 domain name; throws IdnaError.
std::string toAscii(const std::string& name);
// The address with its domain part (after the first "@") converted; an
// address without "@" is returned unchanged. Throws IdnaError.
std::string emailToAscii(const std::string& address);

}  // namespace tavro::idn

// Code of the last failed C conversion below.
extern int idn_errno;
// Code used when the result cannot be allocated.
inline constexpr int IDN_ALLOC_ERROR = 201;

// A malloc'd ASCII form of name, or null with idn_errno set.
char* idn_toascii(const char* name);
// A malloc'd address with its domain part converted; null without "@"
// (idn_errno untouched) or, with idn_errno set, when the domain is refused.
char* idn_email_toascii(const char* address);
// The text for a conversion result code.
const char* idn_strerror(int code);
