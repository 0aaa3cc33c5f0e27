/*
 * Writes diagnostic text unchanged to standard error and then standard output, flushing each, and
 * ends a fatal run either by throwing FatalExit or by exiting, as one file-level flag set by
 * throwOnFatal chooses.
 */
#include "util/diag.h"

#include <cstdio>
#include <cstdlib>

namespace tavro::diag {

namespace {
bool throwFatal = false;  // set by the entry point only
}  // namespace

void emitError(const char* text, std::size_t size) {
    std::fwrite(text, 1, size, stderr);
    std::fflush(stderr);
}

void emitCopy(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void emit(const std::string& text) {
    emitError(text.data(), text.size());
    emitCopy(text);
}

void fatal(int status) {
    if (throwFatal) throw FatalExit{status};
    std::exit(status);
}

void throwOnFatal() { throwFatal = true; }

}  // namespace tavro::diag
