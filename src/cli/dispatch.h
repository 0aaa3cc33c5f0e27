// The dispatcher: builds the command map, looks up the command word (exact
// match only) and runs its handler; also the three program-level usage texts.
// Help never acts: "--help" or "-h" after a command without options prints
// that command's catalogue line instead of running it. It catches nothing:
// the guard in entry.h reports what escapes.
#pragma once

#include <ostream>
#include <string>

#include "cli/command_table.h"

namespace tavro::mail::postfix::boxwarden_commands {

// Print their text on out and exit with code.
[[noreturn]] void usageShort(int code, std::ostream& out);
[[noreturn]] void usageCommands(int code, std::ostream& out);
[[noreturn]] void usageLegacy(int code, std::ostream& out);

// Whether "--help" or "-h" follows the command word argv[0].
bool asksForHelp(int argc, char** argv);

}  // namespace tavro::mail::postfix::boxwarden_commands

// Writes the command map as one chain of calls; a repeated word replaces the
// earlier handler.
class CommandMapAssigner {
public:
    using CommandMap = tavro::mail::postfix::boxwarden_commands::CommandMap;
    using CommandHandler = tavro::mail::postfix::boxwarden_commands::CommandHandler;

    explicit CommandMapAssigner(CommandMap& map) : map_(map) {}
    CommandMapAssigner& operator()(const std::string& word, CommandHandler handler) {
        map_[word] = handler;
        return *this;
    }

private:
    CommandMap& map_;
};

// argv[1] is the command word; the handler gets argc - 1 and argv + 1.
int do_main(int argc, char** argv);
