// Fuzz target for the ".qmail" editor (storage/dotqmail over the locked line
// editor of util/line_editor.cc), on a file in a private scratch directory:
// an arbitrary starting file, then a sequence of edits. A refused address
// changes nothing; an accepted redirect is one "&" line; the file never
// gains a line that is neither its old content nor one of the known
// instructions, so no address can smuggle in a "|program" line.
//
// Input: the starting file, a NUL, then edits separated by NUL bytes, each an
// operation byte followed by its address.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "storage/dotqmail.h"
#include "util/errors.h"

namespace qm = tavro::mail;

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    boxwarden_fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = std::string(boxwarden_fuzz::scratchDir()) + "/.qmail";
    std::vector<std::string> fields = boxwarden_fuzz::splitFields(data, size, '\0');
    if (fields.size() > 16) fields.resize(16);  // a few edits show every path
    boxwarden_fuzz::writeFile(path, fields[0]);

    // Lines the file may hold: what it started with, and what the editor writes.
    std::set<std::string> allowed;
    for (const std::string& line : linesOf(fields[0])) allowed.insert(line);
    allowed.insert(qm::kDotQmailPlaceholder);
    allowed.insert(qm::kDotQmailDeliverQuota);

    qm::DotQMailManager manager(path);
    for (size_t i = 1; i < fields.size(); ++i) {
        const std::string& field = fields[i];
        if (field.empty()) continue;
        const std::string address = field.substr(1);
        const std::string before = readAll(path);
        try {
            switch (static_cast<unsigned char>(field[0]) % 5) {
                case 0: manager.reset(); break;
                case 1: manager.enableDelivery(); break;
                case 2: manager.disableDelivery(); break;
                case 3: {
                    manager.addRedirect(address);
                    // The instruction written is the one line "&" + the ASCII address.
                    const std::vector<std::string> after = linesOf(readAll(path));
                    if (after.empty() || after.back().empty() || after.back()[0] != qm::kDotQmailForward)
                        __builtin_trap();
                    allowed.insert(after.back());
                    break;
                }
                default: manager.removeRedirect(address); break;
            }
        } catch (const tavro::SystemError&) {
            // A refused address (line break, bad IDNA) leaves the file as it was.
            if ((field[0] % 5) >= 3 && readAll(path) != before) __builtin_trap();
        }
        for (const std::string& line : linesOf(readAll(path)))
            if (!allowed.count(line)) __builtin_trap();
    }
    return 0;
}
