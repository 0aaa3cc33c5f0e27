/*
 * Holds the command catalogue commandTable against what is built from it: the dispatch map from
 * fillCommandMap, the --help-commands and --help-legacy listings, and each row's option declarer.
 * The map must hold exactly the rows with a handler, under their word and letter; both listings
 * must show every row in table order; and each long option a row's usage names must be declared by
 * that row's options function. Help text is captured by running the printer in a child.
 */
#include "cli/command_table.h"

#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <set>
#include <string>

#include "cli/dispatch.h"
#include "cli/options.h"
#include "support/child_capture.h"

namespace {

using namespace tavro::mail::postfix::boxwarden_commands;
using boxwarden::test::runInChild;

TEST(CommandTable, EveryBuiltWordAndLetterDispatchesToItsRowsHandler) {
    CommandMap map;
    fillCommandMap(map);
    std::set<std::string> words;
    std::size_t expected = 0, letters = 0;
    for (std::size_t i = 0; i < commandTableSize; ++i) {
        const CommandRow& row = commandTable[i];
        // Words and letters share one set, so a letter repeating another row's word also fails.
        EXPECT_TRUE(words.insert(row.word).second) << "repeated word " << row.word;
        if (row.letter) {
            ++letters;
            EXPECT_EQ(2u, std::string(row.letter).size()) << row.letter;
            EXPECT_TRUE(words.insert(row.letter).second) << "repeated letter " << row.letter;
        }
        if (!row.handler) {
            EXPECT_EQ(0u, map.count(row.word)) << row.word;
            continue;
        }
        ++expected;
        ASSERT_EQ(1u, map.count(row.word)) << row.word;
        EXPECT_EQ(row.handler, map.at(row.word)) << row.word;
        if (row.letter) {
            ++expected;
            ASSERT_EQ(1u, map.count(row.letter)) << row.letter;
            EXPECT_EQ(row.handler, map.at(row.letter)) << row.letter;
        }
    }
    // These counts pin the table's size: adding or removing a row or a letter means updating them.
    EXPECT_EQ(69u, commandTableSize);
    EXPECT_EQ(13u, letters);
    EXPECT_EQ(expected, map.size());  // nothing outside the table
}

TEST(CommandTable, EveryRowAppearsInBothHelpListings) {
    auto commands = runInChild([] { usageCommands(0, std::cout); return 0; });
    auto legacy = runInChild([] { usageLegacy(0, std::cout); return 0; });
    std::size_t fromCommands = 0, fromLegacy = 0;
    for (std::size_t i = 0; i < commandTableSize; ++i) {
        const CommandRow& row = commandTable[i];
        const std::string name = nameColumn(row);
        // Searching on from after the last match checks the order; the leading newline and
        // trailing space make name a whole first column.
        std::size_t at = commands.out.find("\n" + name + " ", fromCommands);
        ASSERT_NE(std::string::npos, at) << name << " missing or out of order in --help-commands";
        // at is the newline before the row, so the description must start 34 characters into the
        // line.
        EXPECT_EQ(0, commands.out.compare(at + 35, std::string(row.description).size(), row.description)) << name;
        fromCommands = at + 1;
        const std::string legacyRow = "\n  " + name + " " + row.usage + "\n        " + row.description + "\n";
        at = legacy.out.find(legacyRow, fromLegacy);
        ASSERT_NE(std::string::npos, at) << name << " missing or out of order in --help-legacy";
        fromLegacy = at + 1;
    }
}

// The declarer of a row is what its handler parses (the packaging docs test
// holds each command's --help against it); here every option the catalogue's
// usage advertises must be one of them, and a row with options has a declarer.
TEST(CommandTable, EveryOptionInAUsageIsDeclaredForItsCommand) {
    const std::regex option("--([a-z0-9-]+)");
    for (std::size_t i = 0; i < commandTableSize; ++i) {
        const CommandRow& row = commandTable[i];
        const std::string usage = row.usage;
        if (usage.empty()) continue;
        ASSERT_NE(nullptr, row.options) << row.word << " has a usage but declares no options";
        // A fresh helper per row keeps options declared by one row from satisfying another.
        ProgramOptionsHelper helper("", "");
        row.options(helper);
        for (std::sregex_iterator it(usage.begin(), usage.end(), option), end; it != end; ++it)
            EXPECT_NE(nullptr, helper.options().find_nothrow((*it)[1].str(), false))
                << row.word << " advertises --" << (*it)[1].str() << " but does not declare it";
    }
}

}  // namespace
