// The delivery instructions of one ".qmail" file, read the way qmail's
// dot-qmail(5) reads them: comments, "|command", "&address" or a bare
// address, and file lines (a Maildir when the line ends in "/"). Reading is
// all or nothing: a file with one unusable line yields an error and no
// instructions, so a broken file never causes half a delivery.
#pragma once

#include <string>
#include <vector>

namespace boxwarden::deliver {

struct Instruction {
    enum class Kind { Command, Forward, Maildir, Mbox };
    Kind kind;
    std::string text;  // the command after "|", the address, or the path
};

struct Instructions {
    std::vector<Instruction> lines;  // in file order, comments and blank lines left out
    std::string error;               // why the file cannot be used; empty when it can
};

// Longest line and longest file read; anything longer is refused.
inline constexpr std::size_t kMaxLineLength = 1000;
inline constexpr std::size_t kMaxFileLength = 64 * 1024;

// Reads a whole file's text. A line with a NUL or another control character
// (tab aside), a line longer than kMaxLineLength, a last line without its
// newline, a text over kMaxFileLength or a forward to an address boxwarden
// would not write is an error.
Instructions readInstructions(const std::string& text);

// Whether a command delivers nothing: the placeholder "true" and its kin.
bool isNoOpCommand(const std::string& command);
// Whether a command is boxwarden's own deliverquota line for ./Maildir,
// which is delivered in process.
bool isDeliverQuotaCommand(const std::string& command);

}  // namespace boxwarden::deliver
