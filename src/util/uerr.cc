#include "util/uerr.h"

#include <iostream>

namespace tavro {

// Constructed after the standard streams, destroyed before them.
static std::ios_base::Init iosInit;
UtilityErrorStream uerr;

UtilityErrorStreamBuf::~UtilityErrorStreamBuf() { sync(); }

UtilityErrorStreamBuf::int_type UtilityErrorStreamBuf::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    char c = traits_type::to_char_type(ch);
    std::cerr.put(c);
    pending_.push_back(c);
    return ch;
}

std::streamsize UtilityErrorStreamBuf::xsputn(const char* s, std::streamsize n) {
    std::cerr.write(s, n);
    pending_.append(s, static_cast<std::size_t>(n));
    return n;
}

int UtilityErrorStreamBuf::sync() {
    std::cerr.flush();
    if (!pending_.empty()) {
        std::cout.write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
        pending_.clear();
    }
    std::cout.flush();
    return 0;
}

UtilityErrorStream::UtilityErrorStream() : std::ostream(nullptr) { rdbuf(&buf_); }

UtilityErrorStream::~UtilityErrorStream() { flush(); }

}  // namespace tavro
