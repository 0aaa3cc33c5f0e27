// The command table: every command word the program accepts, with its legacy
// letter, its handler and the catalogue texts the program-level help prints.
// It fills the command map, the help listings and the generated manual page
// and shell completion, so a word is written once.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace tavro::mail::postfix::boxwarden_commands {

class ProgramOptionsHelper;

// Gets the arguments from the command word on; returns the exit status.
using CommandHandler = int (*)(int argc, char** argv);
// Declares a command's options on a helper: the same call the handler makes,
// so the manual page and the shell completion list what the parser accepts.
using OptionDeclarer = void (*)(ProgramOptionsHelper& helper);
using CommandMap = std::map<std::string, CommandHandler>;

// What a run of the command does to the server: the audit line and the help
// check of the dispatcher follow it.
enum class Effect {
    Changes,  // may change tables, files, credentials or services: one audit line per run
    Reads,    // only reports (status, get, list, check): no audit line
    Help,     // prints a program-level usage text and ignores its arguments
};

struct CommandRow {
    const char* word;             // "--start-smtpd"
    const char* letter;           // legacy one-letter word ("-p"), or null
    CommandHandler handler;       // null while the command is not built: the word stays invalid
    const char* usage;            // catalogue usage of the options; may be empty
    const char* description;      // catalogue sentence; continuation lines start with eight blanks
    OptionDeclarer options;       // null when the handler reads no argument, not even --help
    Effect effect;
};

// In the order the help commands print them.
extern const CommandRow commandTable[];
extern const std::size_t commandTableSize;

// The catalogue's name column: "--add-domain", or "-p, --start-smtpd".
std::string nameColumn(const CommandRow& row);

// The row whose word or legacy letter is word; null when there is none.
const CommandRow* findCommand(const std::string& word);

// Enters every built row's word, and its letter, into the map.
void fillCommandMap(CommandMap& map);

}  // namespace tavro::mail::postfix::boxwarden_commands
