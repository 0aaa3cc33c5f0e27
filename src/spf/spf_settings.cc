#include "spf/spf_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "companions/spf.h"
#include "util/unique_fd.h"

namespace boxwarden::spf {

namespace {

// Each file holds one short value; more is not a value --update-spf wrote.
constexpr std::size_t kMaxValue = 4096;

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A file this user may not read is worth a warning: the checks are then off
// without anything else saying so. A missing one is simply not set.
std::string readValue(const char* path, std::string& unreadable) {
    tavro::UniqueFd fd(tavro::retryEintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
    if (!fd) {
        if (errno != ENOENT)
            unreadable += (unreadable.empty() ? "" : "; ") + std::string(path) + ": " + std::strerror(errno);
        return {};
    }
    std::string text(kMaxValue, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t n = tavro::retryEintr([&] { return ::read(fd.get(), &text[used], text.size() - used); });
        if (n < 0) {
            unreadable += (unreadable.empty() ? "" : "; ") + std::string(path) + ": " + std::strerror(errno);
            return {};
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    return trimmed(text);
}

}  // namespace

Behavior parseBehavior(const std::string& text, bool& bad) {
    const std::string value = trimmed(text);
    bad = false;
    if (value.empty()) return kNoChecks;
    for (const char c : value) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            bad = true;
            return kNoChecks;
        }
    }
    // Any longer run of digits is above 6 as well.
    const auto significant = value.find_first_not_of('0');
    if (significant == std::string::npos) return kNoChecks;
    if (value.size() - significant > 1) return kRejectAllButPass;
    const int number = value[significant] - '0';
    return number >= kRejectAllButPass ? kRejectAllButPass : static_cast<Behavior>(number);
}

SpfSettings readSettings() {
    SpfSettings settings;
    const std::string behavior = readValue(tavro::mail::spf::kBehaviorFile, settings.unreadable);
    bool bad = false;
    settings.behavior = parseBehavior(behavior, bad);
    if (bad) settings.badBehavior = behavior;
    settings.rules = readValue(tavro::mail::spf::kRulesFile, settings.unreadable);
    settings.guess = readValue(tavro::mail::spf::kGuessFile, settings.unreadable);
    settings.exp = readValue(tavro::mail::spf::kExpFile, settings.unreadable);
    return settings;
}

}  // namespace boxwarden::spf
