/*
 * Parses .qmail text in one pass and classifies the command texts it keeps. readInstructions cuts
 * the text at each LF and checks length and control bytes. It then dispatches on the line's first
 * byte to a Command, Maildir, Mbox or Forward entry. Every refusal goes through refuse, so the
 * result holds an error that names the line and no entries. The two predicates take the text
 * stored for a Command line, which still holds the blanks that followed the '|'.
 */
#include "deliver/instructions.h"

#include <stdexcept>

#include "postfix/validators.h"
#include "storage/dotqmail.h"

namespace boxwarden::deliver {

namespace {

std::string trim(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

// Tab is the only byte below space that is allowed; bytes of 0x80 and above pass.
bool controlByte(unsigned char c) { return (c < ' ' && c != '\t') || c == 0x7f; }

Instructions refuse(std::size_t lineNumber, const std::string& why) {
    Instructions r;
    r.error = ".qmail line " + std::to_string(lineNumber) + ": " + why;
    return r;
}

}  // namespace

Instructions readInstructions(const std::string& text) {
    if (text.size() > kMaxFileLength) return refuse(0, "file longer than " + std::to_string(kMaxFileLength) + " bytes");
    Instructions result;
    std::size_t start = 0;
    for (std::size_t number = 1; start < text.size(); ++number) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) return refuse(number, "no newline at the end of the file");
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // The length excludes the LF: 1000 bytes plus the newline pass.
        if (line.size() > kMaxLineLength) return refuse(number, "longer than " + std::to_string(kMaxLineLength) + " bytes");
        for (unsigned char c : line)
            if (controlByte(c)) return refuse(number, "holds a control character");
        const std::string bare = trim(line);
        // A comment must start at the very first byte, while a line holding only blanks is
        // skipped.
        if (bare.empty() || line[0] == '#') continue;
        // Dispatch uses the raw first byte, so a line that starts with a blank falls to the
        // forward case.
        switch (line[0]) {
        case '|':
            if (trim(line.substr(1)).empty()) return refuse(number, "empty command");
            // The stored command keeps the blanks after '|': "| true" is stored as " true".
            result.lines.push_back({Instruction::Kind::Command, line.substr(1)});
            break;
        case '.':
        case '/':
            // The kind follows the trimmed line's last byte: "./Maildir/" is a Maildir, "./mbox"
            // an mbox file.
            result.lines.push_back(
                {bare.back() == '/' ? Instruction::Kind::Maildir : Instruction::Kind::Mbox, bare});
            break;
        default: {
            std::string address = bare[0] == tavro::mail::kDotQmailForward ? trim(bare.substr(1)) : bare;
            // The same rule boxwarden applies when it writes a forward; a
            // local part alone would name a host qmail would guess.
            try {
                if (address.find('@') == std::string::npos) throw std::invalid_argument("no domain");
                // The validated result replaces the text; any exception, the missing-'@' one
                // included, becomes the refusal below.
                address = tavro::mail::postfix::mailname_validators::asciiAddress(address);
            } catch (...) {
                return refuse(number, "not a forwarding address");
            }
            result.lines.push_back({Instruction::Kind::Forward, address});
        }
        }
    }
    return result;
}

bool isNoOpCommand(const std::string& command) {
    const std::string c = trim(command);
    return c == "true" || c == "/bin/true" || c == "/usr/bin/true" || c == ":" || c == "exit 0";
}

bool isDeliverQuotaCommand(const std::string& command) {
    // Matches the text exactly as written after '|', or with its outer blanks reduced to a single
    // space after '|'.
    return "|" + command == tavro::mail::kDotQmailDeliverQuota || "| " + trim(command) == tavro::mail::kDotQmailDeliverQuota;
}

}  // namespace boxwarden::deliver
