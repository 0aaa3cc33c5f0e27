// Fuzz target for the command line of every command that takes options
// (cli/command_table with cli/options): the input picks a command word of the
// table, the rest becomes its arguments, and the command's own handler parses
// them through its own option declarations in parse-only mode
// (ParseOnlyScope), which ends the handler when parsing is done, so no
// command ever reaches its actions. A parse ends in a result or a
// program_options error, never a fault.
//
// Input: one byte choosing the command, then the arguments separated by NUL
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cli/command_table.h"
#include "cli/options.h"
#include "fuzz_support.h"

namespace cmd = tavro::mail::postfix::boxwarden_commands;

namespace {

// Handlers that take no options and would go straight to their actions (or
// print and exit): never run here. Rows with a legacy letter are the old
// one-letter service commands, which take none either.
const char* const kNoOptions[] = {"--features", "--help-commands", "--help-legacy"};

std::vector<const cmd::CommandRow*> parsingCommands() {
    std::vector<const cmd::CommandRow*> rows;
    for (std::size_t i = 0; i < cmd::commandTableSize; ++i) {
        const cmd::CommandRow& row = cmd::commandTable[i];
        if (!row.handler || row.letter) continue;
        bool skip = false;
        for (const char* word : kNoOptions) skip = skip || std::strcmp(word, row.word) == 0;
        if (!skip) rows.push_back(&row);
    }
    return rows;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    boxwarden_fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<const cmd::CommandRow*> rows = parsingCommands();
    if (size < 1 || rows.empty()) return 0;
    const cmd::CommandRow& row = *rows[data[0] % rows.size()];

    std::vector<std::string> args = boxwarden_fuzz::splitFields(data + 1, size - 1, '\0');
    if (size == 1) args.clear();
    args.insert(args.begin(), row.word);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    cmd::ParseOnlyScope parseOnly;
    try {
        row.handler(static_cast<int>(args.size()), argv.data());
    } catch (const cmd::ParseOnlyStop&) {
        return 0;  // parsed, or refused with an option error
    }
    // The handler returned without parsing its options: it ran its actions.
    __builtin_trap();
}
