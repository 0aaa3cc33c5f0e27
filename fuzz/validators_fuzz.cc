// Fuzz target for the option value checks (postfix/validators and the value
// types of cli/options): a value is refused with the documented exception or
// accepted, and what is accepted keeps the promised form (a domain in ASCII
// host-name syntax that converts to itself again, an address without white
// space, control characters or commas).
//
// Input: one selector byte, then the value.
#include <boost/any.hpp>
#include <boost/program_options/errors.hpp>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/options.h"
#include "fuzz_support.h"
#include "postfix/validators.h"
#include "util/idn.h"

namespace mv = tavro::mail::postfix::mailname_validators;
namespace cmd = tavro::mail::postfix::boxwarden_commands;

namespace {

bool blankOrControl(unsigned char c) { return c <= ' ' || c == 0x7f; }

void checkDomain(const std::string& value) {
    const std::string ascii = mv::asciiDomainName(value);
    if (ascii.empty() || ascii.size() > 253 || ascii.front() == '.' || ascii.back() == '.') __builtin_trap();
    for (unsigned char c : ascii)
        if (!std::isalnum(c) && c != '-' && c != '.') __builtin_trap();
    if (ascii.find("..") != std::string::npos) __builtin_trap();
    if (mv::asciiDomainName(ascii) != ascii) __builtin_trap();
}

void checkName(const std::string& value) {
    mv::checkMailName(value);
    if (value.empty() || value[0] == '#' || value.find("..") != std::string::npos) __builtin_trap();
    for (unsigned char c : value)
        if (blankOrControl(c) || c == '/' || c == ',' || c == '"' || c == '@') __builtin_trap();
}

void checkAddress(const std::string& value) {
    const std::string ascii = mv::asciiAddress(value);
    for (unsigned char c : ascii)
        if (blankOrControl(c) || c == ',') __builtin_trap();
}

template <class T>
void checkOptionValue(const std::vector<std::string>& tokens) {
    boost::any value;
    cmd::validate(value, tokens, static_cast<T*>(nullptr), 0);
    if (value.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    boxwarden_fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string value(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 6) {
            case 0: checkDomain(value); break;
            case 1: checkName(value); break;
            case 2: checkAddress(value); break;
            case 3: {
                checkOptionValue<cmd::IPMask>({value});
                boost::any mask;
                cmd::validate(mask, {value}, static_cast<cmd::IPMask*>(nullptr), 0);
                if (boost::any_cast<cmd::IPMask>(mask).bits > 128) __builtin_trap();
                break;
            }
            case 4: checkOptionValue<cmd::ShortnameFormat>({value}); break;
            default:
                // Several occurrences of the option, one word each.
                checkOptionValue<cmd::SelectedMailComponents>(boxwarden_fuzz::splitFields(
                    reinterpret_cast<const uint8_t*>(value.data()), value.size(), ','));
                break;
        }
    } catch (const std::invalid_argument&) {
    } catch (const tavro::idn::IdnaError&) {
    } catch (const boost::program_options::error&) {
    }
    return 0;
}
