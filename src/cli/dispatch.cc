#include "cli/dispatch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iomanip>
#include <iostream>

#include "cli/command_table.h"
#include "db/mail_auth_path.h"
#include "util/diag.h"
#include "util/errors.h"

namespace tavro::mail::postfix::boxwarden_commands {

namespace {

constexpr const char* kErrorPrefix = "Error: ";
constexpr const char* kNoCommand = "no command specified";
constexpr const char* kInvalidCommand = "invalid command ";

constexpr const char* kShortUsage[] = {
    "Usage: boxwarden <COMMAND> <COMMAND OPTIONS...>",
    "\t for a complete list of commands use ``boxwarden --help-commands''",
    "\t for help on syntax for a particular command use ``boxwarden <COMMAND> --help''",
    "\t for legacy complete help use ``boxwarden --help-legacy''",
};
constexpr const char* kCommandsHeading = "Boxwarden commands:";
constexpr const char* kLegacyHeading = "Usage: boxwarden [OPTIONS]... ";
constexpr std::size_t kNameColumnGap = 2;
constexpr const char* kLegacyNameIndent = "  ";
constexpr const char* kLegacyDescriptionIndent = "        ";
constexpr const char* kHelpWords[] = {"--help", "-h"};

// Mail authentication database of the Postfix installation, for every command.
constexpr int kMailAuthStyle = 1;

[[noreturn]] void dispatchError(const std::string& text) {
    std::cerr << kErrorPrefix << text << std::endl;
    usageShort(1, std::cerr);
}

// The catalogue's name column is as wide as its longest name, plus the gap.
int nameColumnWidth() {
    std::size_t width = 0;
    for (std::size_t i = 0; i < commandTableSize; ++i) width = std::max(width, nameColumn(commandTable[i]).size());
    return static_cast<int>(width + kNameColumnGap);
}

void catalogueLine(std::ostream& out, const CommandRow& row, int width) {
    out << std::left << std::setw(width) << nameColumn(row) << row.description << std::endl;
}

}  // namespace

bool asksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        for (const char* help : kHelpWords)
            if (std::strcmp(argv[i], help) == 0) return true;
    return false;
}

void usageShort(int code, std::ostream& out) {
    for (const char* line : kShortUsage) out << line << std::endl;
    std::exit(code);
}

void usageCommands(int code, std::ostream& out) {
    out << kCommandsHeading << std::endl;
    const int width = nameColumnWidth();
    for (std::size_t i = 0; i < commandTableSize; ++i) catalogueLine(out, commandTable[i], width);
    std::exit(code);
}

void usageLegacy(int code, std::ostream& out) {
    out << kLegacyHeading << std::endl;
    for (std::size_t i = 0; i < commandTableSize; ++i) {
        const CommandRow& entry = commandTable[i];
        out << kLegacyNameIndent << nameColumn(entry) << ' ' << entry.usage << std::endl;
        out << kLegacyDescriptionIndent << entry.description << std::endl;
    }
    std::exit(code);
}

}  // namespace tavro::mail::postfix::boxwarden_commands

int do_main(int argc, char** argv) {
    namespace cmd = tavro::mail::postfix::boxwarden_commands;
    if (argc < 2) cmd::dispatchError(cmd::kNoCommand);
    const std::string word = argv[1];
    cmd::CommandMap commands;
    cmd::fillCommandMap(commands);
    auto it = commands.find(word);
    if (it == commands.end()) cmd::dispatchError(cmd::kInvalidCommand + word);
    // A command without options would ignore "--help" and act (stop SMTP,
    // say); it prints its catalogue line instead. A command with options
    // prints its own help from its parser; the help commands only print.
    const cmd::CommandRow* row = cmd::findCommandRow(word.c_str());
    if (row && !row->ownDescription && row->effect != cmd::Effect::Help && cmd::asksForHelp(argc - 1, argv + 1)) {
        cmd::catalogueLine(std::cout, *row, cmd::nameColumnWidth());
        std::exit(0);
    }
    mailAuthDBSelectStyle(cmd::kMailAuthStyle);
    return it->second(argc - 1, argv + 1);
}

int run_guarded(int argc, char** argv, int (*body)(int, char**)) {
    try {
        try {
            return body(argc, argv);
        } catch (const std::exception& e) {
            tavro::reportException(e);
            return 1;
        }
    } catch (const tavro::diag::FatalExit& fatal) {
        // Its message is out already; the stack has unwound on the way here.
        return fatal.status;
    } catch (...) {
        // Also reached when printing a std::exception throws in turn.
        tavro::reportUntypedException();
        return 2;
    }
}
