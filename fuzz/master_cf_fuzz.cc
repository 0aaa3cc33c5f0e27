// Fuzz target for the master.cf parser (postfix/master_cf): any text either
// parses or is refused, and a parsed file written back the way the store
// writes it parses again to the same elements, plus the one empty element
// its final newline stands for (loading and storing adds that blank line).
#include <cstddef>
#include <cstdint>
#include <string>

#include "postfix/master_cf.h"

using tavro::mail::postfix::MasterCfContent;
using tavro::mail::postfix::MasterCfParser;

namespace {

// What storeMasterCf writes: every element followed by a newline.
std::string written(const MasterCfContent& content) {
    std::string text;
    for (const std::string& line : content.lines()) text.append(line).append(1, '\n');
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    MasterCfContent content;
    if (!MasterCfParser::parse(text, content)) return 0;

    // What was stored must load again, element for element.
    const std::string stored = written(content);
    MasterCfContent again;
    if (!MasterCfParser::parse(stored, again)) __builtin_trap();
    if (written(again) != stored + "\n") __builtin_trap();

    // Each element on its own (an entry with its continuation lines, a
    // comment, a blank line) is valid text too: elements move between
    // master.cf and the disabled set one by one.
    for (const std::string& line : content.lines()) {
        MasterCfContent single;
        if (!MasterCfParser::parse(line, single)) __builtin_trap();
    }
    return 0;
}
