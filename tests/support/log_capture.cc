/*
 * Swaps tavro_log for a static hook while a LogCapture lives, recording each formatted message
 * with its level. The hook finds its capture through the file-scope pointer current, which the
 * constructor sets and the destructor clears along with restoring the saved hook, so two live
 * captures would collide.
 */
#include "support/log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace boxwarden::test {

namespace {
LogCapture* current = nullptr;
}  // namespace

LogCapture::LogCapture(bool echo) : saved_(tavro_log), echo_(echo) {
    current = this;
    tavro_log = &hook;
}

LogCapture::~LogCapture() {
    tavro_log = saved_;
    current = nullptr;
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> out;
    for (const Entry& e : entries) out.push_back(e.text);
    return out;
}

std::vector<int> LogCapture::levels() const {
    std::vector<int> out;
    for (const Entry& e : entries) out.push_back(e.level);
    return out;
}

bool LogCapture::has(const std::string& text) const {
    for (const Entry& e : entries)
        if (e.text == text) return true;
    return false;
}

std::string LogCapture::all() const {
    std::string out;
    for (const Entry& e : entries) out += "[" + e.text + "]";
    return out;
}

void LogCapture::hook(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char buf[8192];
    // vsnprintf cuts messages longer than 8191 bytes.
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    current->entries.push_back({level, buf});
    if (!current->echo_) return;
    size_t len = strlen(buf);
    // Adds a newline only when the text lacks one, so echoed lines never run together.
    fprintf(stderr, "[log %d] %s%s", level, buf, len && buf[len - 1] == '\n' ? "" : "\n");
    fflush(stderr);
}

}  // namespace boxwarden::test
