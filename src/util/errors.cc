/*
 * Builds and reports the object layers' exceptions. SystemError adds the errno text to its message
 * the first time what() is called and keeps the result. throwSystemError picks a typed subclass
 * for five common errno values. Traceback records return addresses when it is constructed and
 * turns them into demangled symbol lines only when it is printed. reportExceptionImpl writes the
 * demangled type and the message to uerr, then the trace when the exception also derives from
 * Traceback.
 */
#include "util/errors.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <typeinfo>

#include "util/uerr.h"
#include "util/raii.h"

namespace tavro {

SystemError::SystemError(const std::string& message, int errnum)
    : std::runtime_error(message), message_(message), errnum_(errnum ? errnum : errno) {}

const char* SystemError::what() const noexcept {
    // Building the text may allocate and throw, and what() is noexcept, so any failure falls back
    // to the bare message.
    try {
        if (full_.empty()) {
            std::string text;
            if (!message_.empty()) text = message_ + ": ";
            char buf[256];
            text += strerror_r(errnum_, buf, sizeof buf);
            full_ = text;
        }
        return full_.c_str();
    } catch (...) {
        return message_.c_str();
    }
}

void throwSystemError(const std::string& message, int errnum) {
    int n = errnum ? errnum : errno;
    // Errnum 0 is resolved to errno first, so an ENOENT left by a failed call throws
    // ExSystemError<ENOENT>, which callers can catch by type.
    switch (n) {
        case EPERM: throw ExSystemError<EPERM>(message);
        case ENOENT: throw ExSystemError<ENOENT>(message);
        case EINTR: throw ExSystemError<EINTR>(message);
        case ECHILD: throw ExSystemError<ECHILD>(message);
        case EAGAIN: throw ExSystemError<EAGAIN>(message);
        default: throw SystemError(message, n);
    }
}

Traceback::Traceback(int skip) {
    int n = backtrace(addresses_, kMaxFrames);
    frames_ = n < 0 ? 0 : static_cast<unsigned>(n);
    // skip_ is clamped to the captured frame count so the printing loops start within range.
    skip_ = skip < 0 ? 0 : static_cast<unsigned>(skip);
    if (skip_ > frames_) skip_ = frames_;
}

Traceback::Traceback(const Traceback& other) : frames_(other.frames_), skip_(other.skip_) {
    // Only the addresses are copied: symbols_ stays null in the copy, which resolves and frees its
    // own texts, so the two objects never free one buffer twice.
    std::memcpy(addresses_, other.addresses_, sizeof addresses_);
}

Traceback::~Traceback() { std::free(symbols_); }

std::string demangle(const char* mangled) {
    int status = 0;
    FreeOwner<> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status));
    return (status == 0 && out) ? std::string(out.get()) : std::string(mangled);
}

namespace {
// "module(name+0x12) [0x...]": the mangled name between "(" and "+".
std::string readableFrame(const char* line) {
    // "lib.so(_Z3foov+0x12) [0x4]" becomes "lib.so(foo()+0x12) [0x4]"; a line with no "(" or "+",
    // or a name that fails to demangle, is returned as it is.
    std::string s(line);
    auto open = s.find('(');
    if (open == std::string::npos) return s;
    auto plus = s.find('+', open);
    if (plus == std::string::npos) return s;
    std::string name = s.substr(open + 1, plus - open - 1);
    int status = 0;
    FreeOwner<> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status));
    if (status != 0 || !out) return s;
    return s.substr(0, open + 1) + out.get() + s.substr(plus);
}
}  // namespace

std::ostream& operator<<(std::ostream& os, const Traceback& tb) {
    // Resolved once and kept in the mutable symbols_, which the destructor frees; when resolution
    // fails or every frame is skipped, the raw addresses are printed instead.
    if (!tb.symbols_ && tb.frames_ > 0)
        tb.symbols_ = backtrace_symbols(const_cast<void* const*>(tb.addresses_), static_cast<int>(tb.frames_));
    if (!tb.symbols_ || tb.skip_ >= tb.frames_) {
        os << "Traceback addresses:" << std::endl;
        for (unsigned i = tb.skip_; i < tb.frames_; ++i) os << '\t' << tb.addresses_[i] << std::endl;
        return os;
    }
    os << "Traceback:" << std::endl;
    for (unsigned i = tb.skip_; i < tb.frames_; ++i) os << '\t' << readableFrame(tb.symbols_[i]) << std::endl;
    return os;
}

void reportExceptionImpl(const std::exception& e) {
    uerr << "Fatal error: " << demangle(typeid(e).name()) << "(";
    const char* text = e.what();
    if (text)
        uerr << text;
    else
        uerr.setstate(std::ios::badbit);
    uerr << ")" << std::endl;
    if (auto tb = dynamic_cast<const Traceback*>(&e)) uerr << *tb;
}

void reportUntypedException() { uerr << "UNSPECIFIED ERROR OCCURED" << std::endl; }

}  // namespace tavro
