// Fuzz target for the Maildir++ "maildirsize" reader (storage/maildirpp): any
// file content gives a usage (from the file, or counted from the Maildir when
// the file cannot be used), never a fault or a failure.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "storage/maildirsize.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    boxwarden_fuzz::silenceLogs();
    const std::string maildir = std::string(boxwarden_fuzz::scratchDir()) + "/Maildir";
    for (const char* sub : {"", "/cur", "/new", "/tmp"}) ::mkdir((maildir + sub).c_str(), 0700);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string maildir = std::string(boxwarden_fuzz::scratchDir()) + "/Maildir";
    boxwarden_fuzz::writeFile(maildir + "/" + kMaildirSizeFile,
                              std::string(reinterpret_cast<const char*>(data), size));
    long long bytes = -1;
    unsigned long long messages = 0;
    // The Maildir itself is there and empty, so a usage is always found.
    if (!get_maildirpp_usage(maildir.c_str(), &bytes, &messages)) __builtin_trap();
    return 0;
}
