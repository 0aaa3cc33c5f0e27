#include "util/idn.h"

#include <idn-free.h>
#include <idna.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "util/log.h"

int idn_errno = 0;

namespace {

struct IdnFree {
    void operator()(char* p) const { idn_free(p); }
};
using IdnString = std::unique_ptr<char, IdnFree>;

// Bytes that would let a name or address break out of a path component, a
// lookup-table field or a .qmail line.
bool unsafeByte(unsigned char c) {
    return c <= ' ' || c == 0x7f;
}

// The converted name becomes a directory name under the mail homes and a
// table key: it must be one harmless path component.
int checkAsciiName(const char* ascii) {
    if (ascii[0] == '\0' || strcmp(ascii, ".") == 0 || strcmp(ascii, "..") == 0) return IDNA_INVALID_LENGTH;
    for (const char* p = ascii; *p; ++p)
        if (unsafeByte(static_cast<unsigned char>(*p)) || *p == '/') return IDNA_CONTAINS_NON_LDH;
    return IDNA_SUCCESS;
}

int checkLocalPart(const char* local, size_t len) {
    for (size_t i = 0; i < len; ++i)
        if (unsafeByte(static_cast<unsigned char>(local[i]))) return IDNA_CONTAINS_NON_LDH;
    return IDNA_SUCCESS;
}

// 0 with *out set, or a result code with *out empty; IDNA_MALLOC_ERROR when
// the library gave success without a result.
int convert(const char* name, IdnString* out) {
    char* raw = nullptr;
    int rc = idna_to_ascii_8z(name, &raw, 0);
    IdnString result(raw);
    if (rc != IDNA_SUCCESS) return rc;
    if (!result) return IDNA_MALLOC_ERROR;
    rc = checkAsciiName(result.get());
    if (rc != IDNA_SUCCESS) return rc;
    *out = std::move(result);
    return IDNA_SUCCESS;
}

}  // namespace

const char* idn_strerror(int code) {
    switch (code) {
    case 0: return "Success";
    case 1: return "Stringprep error";
    case 2: return "Punycode error";
    case 3: return "Contains non-LDH characters";
    case 4: return "Contains minus";
    case 5: return "Invalid length";
    case 6: return "ACE prefix not found";
    case 7: return "Verify error";
    case 8: return "ACE prefix found";
    case 9: return "Iconv error";
    case IDN_ALLOC_ERROR: return "Cannot allocate buffer";
    default: return "Unknown error";
    }
}

char* idn_toascii(const char* name) {
    IdnString result;
    int rc = convert(name ? name : "", &result);
    if (rc == IDNA_MALLOC_ERROR) messlog2(1, 0, "Allocation failed");
    if (rc != IDNA_SUCCESS) {
        idn_errno = rc;
        return nullptr;
    }
    char* copy = strdup(result.get());
    if (!copy) messlog2(1, 0, "Allocation failed");
    return copy;
}

char* idn_email_toascii(const char* address) {
    const char* at = address ? strchr(address, '@') : nullptr;
    if (!at) return nullptr;
    int localLen = static_cast<int>(at - address);
    int rc = checkLocalPart(address, static_cast<size_t>(localLen));
    IdnString domain;
    if (rc == IDNA_SUCCESS) rc = convert(at + 1, &domain);
    if (rc == IDNA_MALLOC_ERROR) messlog2(1, 0, "Allocation failed");
    if (rc != IDNA_SUCCESS) {
        idn_errno = rc;
        return nullptr;
    }
    char* result = nullptr;
    if (asprintf(&result, "%.*s@%s", localLen, address, domain.get()) < 0) messlog2(1, 0, "Allocation failed");
    return result;
}

namespace tavro::idn {

const char* IdnaError::what() const noexcept {
    return idn_strerror(code_);
}

std::string toAscii(const std::string& name) {
    IdnString result;
    int rc = convert(name.c_str(), &result);
    // A name with an embedded NUL would be silently cut by the library.
    if (rc == IDNA_SUCCESS && name.find('\0') != std::string::npos) rc = IDNA_CONTAINS_NON_LDH;
    if (rc == IDNA_MALLOC_ERROR) throw std::bad_alloc();
    if (rc != IDNA_SUCCESS) throw IdnaError(rc);
    return result.get();
}

std::string emailToAscii(const std::string& address) {
    std::string::size_type at = address.find('@');
    std::string::size_type localLen = at == std::string::npos ? address.size() : at;
    if (checkLocalPart(address.data(), localLen) != IDNA_SUCCESS) throw IdnaError(IDNA_CONTAINS_NON_LDH);
    if (at == std::string::npos) return address;
    return address.substr(0, at + 1) + toAscii(address.substr(at + 1));
}

}  // namespace tavro::idn
