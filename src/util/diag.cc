#include "util/diag.h"

#include <cstdio>
#include <cstdlib>

namespace tavro::diag {

namespace {
bool throwFatal = false;  // set by the entry point only
}  // namespace

void emit(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void fatal(int status) {
    if (throwFatal) throw FatalExit{status};
    std::exit(status);
}

void throwOnFatal() { throwFatal = true; }

}  // namespace tavro::diag
