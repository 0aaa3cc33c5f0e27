#include "cli/audit.h"

#include <syslog.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "cli/command_table.h"
#include "cli/dispatch.h"
#include "cli/options.h"

namespace tavro::mail::postfix::boxwarden_commands {

namespace {

constexpr const char* kIdent = "boxwarden";
constexpr const char* kWithheld = "(withheld)";
// A refused value can be long; the line stays readable and within what every
// syslog daemon accepts.
constexpr std::size_t kMaxValueLength = 256;

// Options whose value is withheld although the command declares them:
// passwords only ever come in KVO_PASSWORD/KVO_CRYPTED_PASSWORD, but an
// option whose name speaks of a password, a secret or a key must never reach
// the log should one be added (a key's file name is a path and may be
// logged; its content never is). --context is opaque text handed to a mail
// handler, which may carry that handler's own credentials.
bool withheld(const std::string& name) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* word : {"pass", "pw", "secret", "key", "token", "cred"})
        if (lower.find(word) != std::string::npos) return true;
    return lower == "context";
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

// What the command declares of an option spelled as typed ("domain-name",
// or "h" for a short one): nothing, a switch, or an option with a value.
enum class Declared { Unknown, Switch, Value };

class DeclaredOptions {
public:
    explicit DeclaredOptions(const CommandRow& row) : helper_("", "") {
        helper_.addOptions()(helpOption);
        if (row.options) row.options(helper_);
    }
    Declared find(const std::string& name, bool isShort) const {
        const auto* option = helper_.options().find_nothrow(isShort ? "-" + name : name, false, false, false);
        if (!option) return Declared::Unknown;
        return option->semantic()->max_tokens() > 0 ? Declared::Value : Declared::Switch;
    }

private:
    ProgramOptionsHelper helper_;
};

// "name=value" for a declared option's "--name=value" and "--name value",
// "name" for a switch. Only what the command declares is logged with its
// value, and then only when the name speaks of no secret: a misspelt or
// unknown option ("--Password", "-P") is logged by its name alone, and its
// value and the word after it are withheld, as a token that is no option
// (no command takes one) is: those may be a misplaced secret and are only
// counted.
std::string arguments(const CommandRow& row, int argc, char** argv) {
    const DeclaredOptions declared(row);
    std::string out;
    int stray = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string token = argv[i];
        if (token == "--") {  // everything after it is positional
            stray += argc - i - 1;
            break;
        }
        if (token.size() < 2 || token[0] != '-') {
            ++stray;
            continue;
        }
        const bool isShort = token[1] != '-';
        // "-Pvalue" is P with its value: only the letter is a name.
        const std::size_t equals = isShort ? std::string::npos : token.find('=');
        const std::string name = isShort ? token.substr(1, 1)
                                         : token.substr(2, equals == std::string::npos ? equals : equals - 2);
        const bool attached = isShort ? token.size() > 2 : equals != std::string::npos;
        const Declared kind = declared.find(name, isShort);
        out += ' ' + quoted(name);
        if (kind == Declared::Unknown) {
            if (!attached && i + 1 < argc) {
                ++stray;
                ++i;
            }
            continue;
        }
        if (kind == Declared::Switch) continue;
        // The next token is the value unless it is an option ("-1" is a value).
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        std::string value;
        if (attached) {
            value = isShort ? token.substr(2) : token.substr(equals + 1);
        } else if (next && (next[0] != '-' || (next[1] >= '0' && next[1] <= '9'))) {
            value = argv[++i];
        } else {
            continue;
        }
        out += '=' + (withheld(name) ? std::string(kWithheld) : quoted(value));
    }
    if (stray) out += " withheld-arguments=" + std::to_string(stray);
    return out;
}

}  // namespace

std::string auditLine(int argc, char** argv, int status, std::chrono::steady_clock::duration elapsed) {
    if (argc < 1) return {};
    const CommandRow* row = findCommandRow(argv[0]);
    if (!row || row->effect != Effect::Changes) return {};
    // Help prints and changes nothing; a help request that failed is logged.
    if (status == 0 && asksForHelp(argc, argv)) return {};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%lld.%03lld", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    return std::string(row->word) + arguments(*row, argc, argv) + " status=" + std::to_string(status) +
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
