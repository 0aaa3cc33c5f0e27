#include "util/names.h"

#include <arpa/inet.h>
#include <idn-free.h>
#include <idna.h>
#include <strings.h>

namespace tavro {

namespace {

constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxLabel = 63;

bool isLabelChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool isLabel(const std::string& name, std::size_t begin, std::size_t end) {
    const std::size_t length = end - begin;
    if (length == 0 || length > kMaxLabel) return false;
    if (name[begin] == '-' || name[end - 1] == '-') return false;
    for (std::size_t i = begin; i < end; ++i)
        if (!isLabelChar(name[i])) return false;
    return true;
}

// An ACE label ("xn--" and Punycode) must decode to Unicode that encodes
// back to the same label; "xn--", "xn--zz" and the like name no IDN and
// would only ever be written, never matched by a resolver or the panel.
bool isAceLabelSound(const std::string& label) {
    if (label.size() < 4 || strncasecmp(label.c_str(), "xn--", 4) != 0) return true;
    char* unicode = nullptr;
    // ToUnicode does not fail: an undecodable label comes back unchanged.
    if (idna_to_unicode_8z8z(label.c_str(), &unicode, 0) != IDNA_SUCCESS || !unicode) return false;
    char* ascii = nullptr;
    const bool decoded = strncasecmp(unicode, "xn--", 4) != 0;
    const bool same = decoded && idna_to_ascii_8z(unicode, &ascii, 0) == IDNA_SUCCESS && ascii &&
                      strcasecmp(ascii, label.c_str()) == 0;
    idn_free(unicode);
    idn_free(ascii);
    return same;
}

}  // namespace

bool isHostName(const std::string& name) {
    if (name.empty() || name.size() > kMaxHostName) return false;
    std::size_t begin = 0;
    for (;;) {
        std::size_t dot = name.find('.', begin);
        std::size_t end = dot == std::string::npos ? name.size() : dot;
        if (!isLabel(name, begin, end) || !isAceLabelSound(name.substr(begin, end - begin))) return false;
        if (dot == std::string::npos) return true;
        begin = dot + 1;
    }
}

bool isIPv4Address(const std::string& text) {
    struct in_addr addr;
    return text.find('\0') == std::string::npos && inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

bool isIPv6Address(const std::string& text) {
    struct in6_addr addr;
    return text.find('\0') == std::string::npos && inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

bool isSingleLineText(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace tavro
