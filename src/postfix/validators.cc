#include "postfix/validators.h"

#include <climits>
#include <cstring>
#include <stdexcept>

#include "postfix/filters.h"
#include "util/idn.h"
#include "util/log.h"
#include "util/names.h"

int mail_validate(const char* name, int type) {
    if (type != MAIL_VALIDATE_NAME) {
        tavro_log(TAVRO_LOG_INFO, "unknown validation_type: %d", type);
        return 0;
    }
    return strstr(name, "..") ? 0 : 1;
}

namespace tavro::mail::postfix::mailname_validators {

namespace {

// A mail name is a directory of its domain's mail home: one file name.
constexpr std::string::size_type kMaxMailNameLength = NAME_MAX;

[[noreturn]] void refuse(const char* what, const std::string& value) {
    throw std::invalid_argument(std::string("invalid ") + what + " '" + table_filters::detail::printable(value) + "'");
}

bool blankOrControl(unsigned char c) { return c <= ' ' || c == 0x7f; }

}  // namespace

void mailValidateExc(const std::string& name, int type) {
    if (!mail_validate(name.c_str(), type)) throw std::invalid_argument(name);
}

std::string asciiDomainName(const std::string& name) {
    const std::string ascii = idn::toAscii(name);
    if (!isHostName(ascii)) refuse("domain name", name);
    return ascii;
}

void checkMailName(const std::string& name, const char* what) {
    // A comma or a quote would split or join the elements of a virtual
    // value, an at-sign would make the address name another domain, and a
    // leading "#" makes a table line a comment.
    // "." would make the mail home the domain's own directory.
    bool good = !name.empty() && name[0] != '#' && name != "." && name.size() <= kMaxMailNameLength;
    for (unsigned char c : name)
        good = good && !blankOrControl(c) && c != '/' && c != ',' && c != '"' && c != '@';
    if (!good) refuse(what, name);
    mailValidateExc(name, MAIL_VALIDATE_NAME);
}

std::string asciiAddress(const std::string& address) {
    // A double quote would join the elements of a virtual value, as a comma
    // splits them.
    bool good = !address.empty() && address[0] != '#';
    for (unsigned char c : address) good = good && !blankOrControl(c) && c != ',' && c != '"';
    if (!good) refuse("address", address);
    const std::string ascii = idn::emailToAscii(address);
    // The domain part, when there is one, must be a host name.
    const std::string::size_type at = ascii.rfind('@');
    if (at != std::string::npos && (at == 0 || !isHostName(ascii.substr(at + 1)))) refuse("address", address);
    return ascii;
}

}  // namespace tavro::mail::postfix::mailname_validators
