#include "cli/dispatch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>

#include "cli/command_table.h"
#include "db/mail_auth_path.h"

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

// Mail authentication database of the Postfix installation, for every command.
constexpr int kMailAuthStyle = 1;

[[noreturn]] void dispatchError(const std::string& text) {
    std::cerr << kErrorPrefix << text << std::endl;
    usageShort(1, std::cerr);
}

}  // namespace

void usageShort(int code, std::ostream& out) {
    for (const char* line : kShortUsage) out << line << std::endl;
    std::exit(code);
}

void usageCommands(int code, std::ostream& out) {
    out << kCommandsHeading << std::endl;
    std::size_t width = 0;
    for (std::size_t i = 0; i < commandTableSize; ++i) width = std::max(width, nameColumn(commandTable[i]).size());
    width += kNameColumnGap;
    out << std::left;
    for (std::size_t i = 0; i < commandTableSize; ++i)
        out << std::setw(static_cast<int>(width)) << nameColumn(commandTable[i]) << commandTable[i].description
            << std::endl;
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
    mailAuthDBSelectStyle(cmd::kMailAuthStyle);
    return it->second(argc - 1, argv + 1);
}
