// The dispatcher: builds the command map, looks up the command word (exact
// match only) and runs its handler; also the three program-level usage texts.
// Help never acts: "--help" or "-h" after a command without options prints
// that command's catalogue line instead of running it. The guard around a
// run: whatever escapes the command becomes a "Fatal error: " line on the
// error stream and status 1, or status 2 for a thrown object that is not a
// std::exception. A fatal message of a lower layer (tavro::diag::FatalExit,
// printed already) ends it with its status.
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

// Runs body(argc, argv) and returns its result, or the status of what escaped.
int run_guarded(int argc, char** argv, int (*body)(int, char**));
