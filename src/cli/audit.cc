#include "cli/audit.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "cli/command_table.h"
#include "cli/dispatch.h"

namespace tavro::mail::postfix::boxwarden_commands {

namespace {

constexpr const char* kIdent = "boxwarden";
constexpr const char* kWithheld = "(withheld)";
// A refused value can be long; the line stays readable and within what every
// syslog daemon accepts.
constexpr std::size_t kMaxValueLength = 256;

// Options whose value is withheld, decided by name: passwords only ever come
// in KVO_PASSWORD/KVO_CRYPTED_PASSWORD, but an option whose name speaks of a
// password, a secret or a key must never reach the log should one be added
// (a key's file name is a path and may be logged; its content never is).
// --context is opaque text handed to a mail handler, which may carry that
// handler's own credentials.
bool withheld(const std::string& name) {
    for (const char* word : {"pass", "secret", "key", "token"})
        if (name.find(word) != std::string::npos) return true;
    return name == "context";
}

// A value as one token of the line: control bytes, blanks, quotes and
// backslashes escaped, so a refused value cannot split the line or forge a
// field; quoted when empty or holding a blank.
std::string quoted(const std::string& value) {
    std::string out;
    bool quote = value.empty();
    for (std::size_t i = 0; i < value.size() && i < kMaxValueLength; ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            if (c == ' ') quote = true;
            out += static_cast<char>(c);
        }
    }
    if (value.size() > kMaxValueLength) out += "...";
    return quote ? '"' + out + '"' : out;
}

// "name=value" for "--name=value" and "--name value", "name" for a switch;
// a token that is no option (no command takes one) may be a misplaced
// secret and is only counted.
std::string arguments(int argc, char** argv) {
    std::string out;
    int stray = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string token = argv[i];
        if (token.size() < 2 || token[0] != '-') {
            ++stray;
            continue;
        }
        const std::size_t dashes = token[1] == '-' ? 2 : 1;
        const std::size_t equals = token.find('=');
        std::string name = token.substr(dashes, equals == std::string::npos ? std::string::npos : equals - dashes);
        bool hasValue = equals != std::string::npos;
        std::string value = hasValue ? token.substr(equals + 1) : std::string();
        // The next token is the value unless it is an option ("-1" is a value).
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!hasValue && next && (next[0] != '-' || (next[1] >= '0' && next[1] <= '9'))) {
            hasValue = true;
            value = argv[++i];
        }
        out += ' ' + quoted(name);
        if (hasValue) out += '=' + (withheld(name) ? std::string(kWithheld) : quoted(value));
    }
    if (stray) out += " withheld-arguments=" + std::to_string(stray);
    return out;
}

}  // namespace

std::string auditLine(int argc, char** argv, int status, std::chrono::steady_clock::duration elapsed) {
    if (argc < 1) return {};
    const CommandRow* row = findCommand(argv[0]);
    if (!row || row->effect != Effect::Changes) return {};
    // Help prints and changes nothing; a help request that failed is logged.
    if (status == 0 && asksForHelp(argc, argv)) return {};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%lld.%03lld", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    return std::string(row->word) + arguments(argc, argv) + " status=" + std::to_string(status) +
           " time=" + seconds + "s";
}

void auditRun(int argc, char** argv, int status, std::chrono::steady_clock::duration elapsed) {
    const std::string line = auditLine(argc, argv, status, elapsed);
    if (line.empty()) return;
    // LOG_NDELAY is not asked for: the socket opens on the first line and a
    // missing syslog daemon costs nothing. No LOG_PERROR: the streams are the
    // panel's.
    openlog(kIdent, LOG_PID, LOG_MAIL);
    syslog(status == 0 ? LOG_INFO : LOG_ERR, "%s", line.c_str());
    closelog();
}

}  // namespace tavro::mail::postfix::boxwarden_commands
