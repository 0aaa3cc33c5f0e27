#include "util/uerr.h"

#include <iostream>

#include "util/diag.h"

namespace tavro {

// Constructed after the standard streams, destroyed before them.
static std::ios_base::Init iosInit;
UtilityErrorStream uerr;

UtilityErrorStreamBuf::~UtilityErrorStreamBuf() { sync(); }

UtilityErrorStreamBuf::int_type UtilityErrorStreamBuf::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    char c = traits_type::to_char_type(ch);
    diag::emitError(&c, 1);
    pending_.push_back(c);
    return ch;
}

std::streamsize UtilityErrorStreamBuf::xsputn(const char* s, std::streamsize n) {
    diag::emitError(s, static_cast<std::size_t>(n));
    pending_.append(s, static_cast<std::size_t>(n));
    return n;
}

int UtilityErrorStreamBuf::sync() {
    // What went to standard output before through std::cout is out first.
    std::cout.flush();
    diag::emitCopy(pending_);
    pending_.clear();
    return 0;
}

UtilityErrorStream::UtilityErrorStream() : std::ostream(nullptr) { rdbuf(&buf_); }

UtilityErrorStream::~UtilityErrorStream() { flush(); }

}  // namespace tavro
