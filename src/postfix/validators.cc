#include "postfix/validators.h"

#include <cctype>
#include <stdexcept>

#include "db/panel_db.h"
#include "postfix/filters.h"
#include "util/idn.h"

namespace tavro::mail::postfix::mailname_validators {

namespace {

// The longest host name DNS can carry, without the root's dot.
constexpr std::string::size_type kMaxDomainLength = 253;

[[noreturn]] void refuse(const char* what, const std::string& value) {
    throw std::invalid_argument(std::string("invalid ") + what + " '" + database::detail::printable(value) + "'");
}

bool blankOrControl(unsigned char c) { return c <= ' ' || c == 0x7f; }

}  // namespace

void mailValidateExc(const std::string& name, int type) {
    if (!mail_validate(name.c_str(), type)) throw std::invalid_argument(name);
}

std::string asciiDomainName(const std::string& name) {
    const std::string ascii = idn::toAscii(name);
    bool good = !ascii.empty() && ascii.size() <= kMaxDomainLength;
    char previous = '.';  // a leading dot is an empty first label
    for (unsigned char c : ascii) {
        good = good && (std::isalnum(c) || c == '-' || (c == '.' && previous != '.'));
        previous = static_cast<char>(c);
    }
    if (!good || previous == '.') refuse("domain name", name);
    return ascii;
}

void checkMailName(const std::string& name, const char* what) {
    // A comma or a quote would split or join the elements of a virtual
    // value, an at-sign would make the address name another domain, and a
    // leading "#" makes a table line a comment.
    bool good = !name.empty() && name[0] != '#';
    for (unsigned char c : name)
        good = good && !blankOrControl(c) && c != '/' && c != ',' && c != '"' && c != '@';
    if (!good) refuse(what, name);
    mailValidateExc(name, MAIL_VALIDATE_NAME);
}

std::string asciiAddress(const std::string& address) {
    bool good = !address.empty() && address[0] != '#';
    for (unsigned char c : address) good = good && !blankOrControl(c) && c != ',';
    if (!good) refuse("address", address);
    return idn::emailToAscii(address);
}

}  // namespace tavro::mail::postfix::mailname_validators
