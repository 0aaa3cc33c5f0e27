/*
 * Builds one command's option set from its table row and parses argv against it during
 * construction; the getters then read the parsed map, converting and checking domain names on the
 * way out.
 */
#include "cli/command_options.h"

#include <stdexcept>

#include "cli/command_table.h"
#include "postfix/validators.h"

namespace tavro::mail::postfix::boxwarden_commands {

namespace {

const CommandRow& rowOf(char** argv) {
    const CommandRow* row = findCommandRow(argv[0]);
    // Only the dispatcher and the table's own handlers get here.
    if (!row || !row->ownDescription) throw std::logic_error(std::string("no option texts for ") + argv[0]);
    return *row;
}

}  // namespace

CommandOptions::CommandOptions(int argc, char** argv)
    : ProgramOptionsHelper(rowOf(argv).ownDescription, rowOf(argv).ownUsage) {
    const CommandRow& row = rowOf(argv);
    if (row.options) row.options(*this);
    standardOptionsParse(*this, argc, argv);
}

std::string CommandOptions::text(const char* name) const {
    return vm.count(name) ? vm[name].as<std::string>() : std::string();
}

std::string CommandOptions::domain(const char* name) const {
    return mailname_validators::asciiDomainName(text(name));
}

}  // namespace tavro::mail::postfix::boxwarden_commands
