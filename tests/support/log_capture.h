// Records the messages given to the tavro_log hook while alive, with their
// levels; with echo each is also written to standard error as "[log N]
// text", so a test capturing standard error sees it in order with the
// messlog2 warnings. One capture at a time.
#pragma once

#include <string>
#include <vector>

#include "util/log.h"

namespace boxwarden::test {

class LogCapture {
public:
    struct Entry {
        int level;
        std::string text;
    };

    explicit LogCapture(bool echo = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> texts() const;  // in order
    std::vector<int> levels() const;
    bool has(const std::string& text) const;
    // Every text in brackets, for a failure message.
    std::string all() const;
    void clear() { entries.clear(); }

    std::vector<Entry> entries;

private:
    static void hook(int level, const char* format, ...);

    tavro_log_fn saved_;
    bool echo_;
};

}  // namespace boxwarden::test
