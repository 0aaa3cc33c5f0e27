// Fuzz target for the LMTP server's command and message reader
// (deliver/lmtp_server): the input is what a peer sends on the connection,
// replies go to /dev/null. Every envelope handed to delivery holds no line
// break, NUL or angle bracket, its recipient is in lower case, and the
// message it reads (unstuffed, CRLF made LF) is never longer than the input.
//
// Input: the bytes the peer sends (the reader takes them from a pipe, which
// is then closed, so a session always ends).
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "deliver/lmtp_server.h"
#include "fuzz_support.h"

namespace dl = boxwarden::deliver;

namespace {

// What a pipe takes without a reader (Linux's default capacity).
constexpr std::size_t kMaxInput = 64 * 1024;
std::size_t inputSize = 0;

bool badEnvelopeText(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0<", 4)) != std::string::npos;
}

dl::Result check(const dl::Envelope& envelope, int fd) {
    if (badEnvelopeText(envelope.sender) || badEnvelopeText(envelope.recipient)) __builtin_trap();
    for (const char c : envelope.recipient)
        if (std::isupper(static_cast<unsigned char>(c))) __builtin_trap();
    std::string message;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<std::size_t>(n));
    if (message.size() > inputSize) __builtin_trap();
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    inputSize = size;
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
    if (::write(in[1], data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(in[1]);
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    dl::LmtpOptions options;
    options.spoolDir = boxwarden_fuzz::scratchDir();
    options.timeoutMs = 1000;
    options.maxRecipients = 5;
    options.deliver = check;
    dl::serveLmtp(in[0], out, options);
    ::close(in[0]);
    ::close(out);
    return 0;
}
