// Checks of every name a command takes, made before its first change so a
// refused value changes nothing anywhere: domain names (converted to ASCII
// and held to host-name syntax), mail names and alias local parts, and
// forwarding addresses. Each refusal throws std::invalid_argument with one
// printable line.
#pragma once

#include <string>

inline constexpr int MAIL_VALIDATE_NAME = 0;
// The panel's name rule: 1 accept, 0 reject. Type MAIL_VALIDATE_NAME
// refuses names holding "..".
int mail_validate(const char* name, int type);

namespace tavro::mail::postfix::mailname_validators {

// The panel's own rule (mail_validate); the refused name is the message.
void mailValidateExc(const std::string& name, int type);

// The ASCII form of a domain name, held to tavro::isHostName (labels of
// letters, digits and inner hyphens, sound IDNA labels, at most 253
// characters). Throws tavro::idn::IdnaError when the name cannot be converted.
std::string asciiDomainName(const std::string& name);

// A mail name or alias local part: not empty, not ".", at most 255
// characters (one file name), no "/", white space, control character, comma,
// double quote or "@", no leading "#", no "..". what names the kind in the
// message ("mail name", "alias").
void checkMailName(const std::string& name, const char* what = "mail name");

// One address with its domain part converted to ASCII: no white space,
// control character, comma or double quote, not empty, and a host name after
// its last "@" when it has one.
std::string asciiAddress(const std::string& address);

}  // namespace tavro::mail::postfix::mailname_validators
