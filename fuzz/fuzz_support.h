// Helpers shared by the fuzz targets: one private scratch directory per
// process (removed at exit) for targets that must read or edit real files,
// quiet log hooks, and splitting an input into fields. Nothing here writes
// outside the scratch directory.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/log.h"

namespace boxwarden_fuzz {

// The process's scratch directory under /tmp, made on first use and removed
// at exit (its name lives in static storage that outlives the exit handler).
inline const char* scratchDir() {
    static char dir[] = "/tmp/boxwarden-fuzz-XXXXXX";
    static const bool made = [] {
        if (!::mkdtemp(dir)) std::abort();
        std::atexit([] {
            boost::system::error_code ignored;
            boost::filesystem::remove_all(dir, ignored);
        });
        return true;
    }();
    (void)made;
    return dir;
}

// Replaces path with exactly these bytes; aborts when that fails (a broken
// scratch directory is no finding of the code under test).
inline void writeFile(const std::string& path, const std::string& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

inline void quietLog(int, const char*, ...) {}
inline void quietLogv(int, const char*, va_list) {}

// Sends the plain-function layers' log hook nowhere: a message per input
// would only slow the run down.
inline void silenceLogs() {
    tavro_log = quietLog;
    tavro_logv = quietLogv;
}

// The input split at every separator byte (an empty input gives one empty field).
inline std::vector<std::string> splitFields(const uint8_t* data, size_t size, char separator) {
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < size; ++i) {
        if (static_cast<char>(data[i]) == separator)
            fields.emplace_back();
        else
            fields.back().push_back(static_cast<char>(data[i]));
    }
    return fields;
}

}  // namespace boxwarden_fuzz
