// Syntax checks for values that the program writes into configuration files,
// lookup tables and paths: host names, IP addresses and one-line texts. They
// only judge text; callers report a refusal in their own words.
#pragma once

#include <string>

namespace tavro {

// A DNS host name in ASCII: dot-separated labels of letters, digits and
// hyphens, each 1 to 63 characters and not beginning or ending with a hyphen,
// 253 characters at most. "", ".", "..", a leading, trailing or doubled dot,
// "/", blanks and control characters are all refused, and so is an IDNA
// label ("xn--...") that does not decode to Unicode and back to itself.
bool isHostName(const std::string& name);

// An IPv4 or IPv6 address in textual form, without a prefix length.
bool isIPv4Address(const std::string& text);
bool isIPv6Address(const std::string& text);

// Text that stays one line wherever it is written: no control character
// (line breaks, tabs, NUL, DEL). Bytes of UTF-8 sequences are allowed.
bool isSingleLineText(const std::string& text);

}  // namespace tavro
