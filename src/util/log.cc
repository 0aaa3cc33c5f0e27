/*
 * Formats printf-style messages and hands them to tavro::diag::emit. The log hook pair drops
 * anything above LogLevel. The messlog family builds the message, adds the errno text on its own
 * line and passes the result to ex_messlog. ex_messlog prefixes the program's base name and calls
 * tavro::diag::fatal for a nonzero status. errno is captured on entry and put back, so reporting
 * does not disturb a caller's errno; messlog_plain clears errno first so that no system error line
 * is added.
 */
#include "util/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/diag.h"

namespace {

// format with args, whole however long.
std::string formatted(const char* format, va_list args) {
    // The first vsnprintf consumes args, so a copy is kept for the second pass that runs when the
    // text does not fit.
    va_list copy;
    va_copy(copy, args);
    char small[1024];
    const int n = vsnprintf(small, sizeof small, format, args);
    std::string text;
    // n is the full length the text needs: a 1500-character message fails the 1024-byte buffer, so
    // text is sized to 1501 for the NUL and trimmed back to 1500. A negative n leaves text empty.
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        text = small;
    } else if (n >= 0) {
        text.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&text[0], text.size(), format, copy);
        text.resize(static_cast<size_t>(n));
    }
    va_end(copy);
    return text;
}

}  // namespace

extern "C" {

tavro_log_fn tavro_log = _tavro_utility_log;
tavro_logv_fn tavro_logv = _tavro_utility_logv;
int LogLevel = 6;
char* PROGNAME = nullptr;

void _tavro_utility_logv(int level, const char* format, va_list args) {
    // With the default LogLevel 6, TAVRO_LOG_DEBUG (12) messages are dropped while TAVRO_LOG_ERR
    // (3) and TAVRO_LOG_INFO (6) pass.
    if (level > LogLevel) return;
    tavro::diag::emit(formatted(format, args) + "\n");
}

void _tavro_utility_log(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    _tavro_utility_logv(level, format, args);
    va_end(args);
}

void ex_messlog(char* message, int status) {
    std::string line;
    if (PROGNAME) {
        // Only the base name is used: "/usr/sbin/tool" gives the prefix "tool: ".
        const char* base = strrchr(PROGNAME, '/');
        line = std::string(base ? base + 1 : PROGNAME) + ": ";
    }
    line += message;
    // A newline is added only when missing, so a message already ending in "\n" is not doubled.
    if (line.empty() || line.back() != '\n') line += '\n';
    tavro::diag::emit(line);
    if (status != 0) tavro::diag::fatal(status);
}

void vmesslog2(int status, int, const char* format, va_list args) {
    // Taken before malloc and vsnprintf, which may change errno.
    int saved = errno;
    size_t size = 4096;
    char* buf = static_cast<char*>(malloc(size));
    if (!buf) {
        static char fallback[] = "Can't allocate memory for error message";
        ex_messlog(fallback, status);
        return;
    }
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(buf, size, format, args);
    // When vsnprintf reports 4096 or more, the buffer grows to n+1 and is formatted again from the
    // copy; if realloc fails, the truncated text is kept.
    if (n >= 0 && static_cast<size_t>(n) >= size) {
        size = static_cast<size_t>(n) + 1;
        if (char* bigger = static_cast<char*>(realloc(buf, size))) {
            buf = bigger;
            vsnprintf(buf, size, format, copy);
        }
    }
    va_end(copy);
    errno = saved;
    if (saved != 0) {
        char errbuf[256];
        // The GNU form of strerror_r, whose returned pointer is the text to use.
        const char* errtext = strerror_r(saved, errbuf, sizeof errbuf);
        size_t used = strlen(buf);
        // A message that ends its own line gets the system error on the next
        // one, not after an empty line.
        const char* lineBreak = used > 0 && buf[used - 1] == '\n' ? "" : "\n";
        // The suffix is measured first, with the same arguments, so the buffer can be grown to
        // hold message, suffix and NUL.
        int need = snprintf(nullptr, 0, "%sSystem error %d: %s", lineBreak, saved, errtext);
        if (need > 0 && used + static_cast<size_t>(need) + 1 > size) {
            size = used + static_cast<size_t>(need) + 1;
            if (char* bigger = static_cast<char*>(realloc(buf, size))) buf = bigger;
        }
        // When realloc failed and the suffix does not fit, the message goes out without the system
        // error line.
        if (used + static_cast<size_t>(need) + 1 <= size)
            snprintf(buf + used, size - used, "%sSystem error %d: %s", lineBreak, saved, errtext);
    }
    // ex_messlog may exit; release the buffer first on that path.
    if (status != 0) {
        // The text is moved into a std::string so the malloc'd buffer is already freed if the
        // fatal path does not come back.
        std::string text(buf);
        free(buf);
        ex_messlog(&text[0], status);
        return;
    }
    ex_messlog(buf, status);
    free(buf);
    // Printing must not change the errno a caller goes on to report.
    errno = saved;
}

void messlog2(int status, int unused, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vmesslog2(status, unused, format, args);
    va_end(args);
}

void messlog_plain(int status, const char* format, ...) {
    int saved = errno;
    errno = 0;
    va_list args;
    va_start(args, format);
    vmesslog2(status, 0, format, args);
    va_end(args);
    errno = saved;
}

}  // extern "C"
