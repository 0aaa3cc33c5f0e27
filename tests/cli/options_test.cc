/*
 * Tests the command-line layer in two ways. parseInto runs boost's parser against a single option
 * named opt to check the custom value types IPMask, ShortnameFormat and SelectedMailComponents.
 * testCommand drives standardOptionsParse over a small command inside a child process, so that its
 * status and both output streams can be checked. The child runs pin down the order the parser
 * keeps: an unknown or bad option is reported even next to --help, and help is printed without the
 * mandatory options. A missing mandatory option goes to standard error as one line, and standard
 * output gets that same line followed by the help.
 */
#include "cli/options.h"
#include "cli/common_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "support/child_capture.h"

namespace po = boost::program_options;
using namespace tavro::mail::postfix::boxwarden_commands;
using boxwarden::test::RunResult;
using boxwarden::test::runInChild;

namespace {

// Parses "--opt=<value>" occurrences against one option of type T the way
// boost does inside standardOptionsParse; returns the error text or "". An
// empty value is passed as the next word, since boost itself refuses "--opt=".
template <class T>
std::string parseInto(const std::vector<std::string>& values, T& result) {
    // Each call builds a fresh description, so the type under test is the only option the parser
    // knows.
    po::options_description desc;
    desc.add_options()("opt", po::value<T>(&result), "test option");
    // parse_command_line skips argv[0], so this first word is never read as an option.
    std::vector<std::string> args{"--cmd"};
    for (const auto& v : values) {
        if (v.empty()) {
            args.push_back("--opt");
            args.push_back(v);
        } else {
            args.push_back("--opt=" + v);
        }
    }
    // The pointers point into args, which stays alive until the function returns, after the parse
    // has finished.
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    try {
        po::variables_map vm;
        // store converts the words and throws po::error on a bad value or a second occurrence.
        po::store(po::parse_command_line(static_cast<int>(argv.size()), argv.data(), desc, kOptionStyle), vm);
        // notify then writes the converted value through the pointer given to po::value, which is
        // how result gets filled.
        po::notify(vm);
        return "";
    } catch (const po::error& e) {
        // boost's message names the option as --opt, which the refusal tests look for.
        return e.what();
    }
}

TEST(IPMaskOption, AcceptedValues) {
    // Leading blanks and a leading plus sign, even one followed by blanks, are accepted. 0024
    // reads as decimal 24, and 128 is the top of the accepted range.
    const std::pair<std::string, unsigned> cases[] = {
        {"24", 24}, {" 24", 24}, {"\t24", 24}, {"+24", 24}, {"+ 24", 24}, {"0", 0}, {"128", 128}, {"0024", 24},
    };
    for (const auto& [text, bits] : cases) {
        IPMask mask;
        EXPECT_EQ("", parseInto({text}, mask)) << '"' << text << '"';
        EXPECT_EQ(bits, mask.bits) << '"' << text << '"';
    }
}

TEST(IPMaskOption, RefusedValues) {
    // Refused: values above 128, a minus sign, trailing or inner blanks, text without digits, a
    // lone plus sign, and large numbers such as 65536 and 99999999999.
    for (const std::string text : {"129", "-1", "24 ", "abc", "", "+", "+ ", "  ", "2 4", "65536", "99999999999"}) {
        IPMask mask;
        std::string error = parseInto({text}, mask);
        // The refusal must carry boost's "is invalid" wording as well as the option's name.
        EXPECT_NE(std::string::npos, error.find("is invalid")) << '"' << text << "\": " << error;
        EXPECT_NE(std::string::npos, error.find("--opt")) << error;
    }
}

TEST(IPMaskOption, SecondOccurrenceRefused) {
    IPMask mask;
    // A second --opt is refused even though both values are valid on their own.
    EXPECT_NE(std::string::npos, parseInto({"24", "25"}, mask).find("more than once"));
}

TEST(ShortnameFormatOption, ExactWordsOnly) {
    // The value starts at Both, so the first parse can only pass by actually changing it to
    // Compound.
    ShortnameFormat format = ShortnameFormat::Both;
    EXPECT_EQ("", parseInto({"compound"}, format));
    EXPECT_EQ(ShortnameFormat::Compound, format);
    EXPECT_EQ("", parseInto({"both"}, format));
    EXPECT_EQ(ShortnameFormat::Both, format);
    // The words match exactly: case matters, blanks are not trimmed, simple is not a known word,
    // and an empty value is refused.
    for (const std::string text : {"Compound", "BOTH", " both", "simple", ""})
        EXPECT_NE("", parseInto({text}, format)) << '"' << text << '"';
}

TEST(SelectedMailComponentsOption, OccurrencesAccumulate) {
    // Each word sets its own bit. mta is 1, smtp and smtps together give 6, submission is 8, pop3
    // 16, imap 32, pop3s 64 and imaps 128. all sets 65535, the low 16 bits. Naming a word twice
    // sets the same bit again.
    const std::pair<std::vector<std::string>, unsigned> cases[] = {
        {{"all"}, 65535},
        {{"smtp", "smtps"}, 6},
        {{"mta"}, 1},
        {{"submission", "pop3", "imap", "pop3s", "imaps"}, 8 + 16 + 32 + 64 + 128},
        {{"imap", "imap"}, 32},
    };
    for (const auto& [words, mask] : cases) {
        SelectedMailComponents set;
        EXPECT_EQ("", parseInto(words, set));
        EXPECT_EQ(mask, set.mask()) << words.front();
    }
}

TEST(SelectedMailComponentsOption, UnknownWordNamedInError) {
    // A valid word comes first, so the second occurrence is still checked on its own. The words
    // are case sensitive, commas do not split a value, and the empty word is named in the error as
    // it stands.
    for (const std::string word : {"SMTP", "smtp,smtps", ""}) {
        SelectedMailComponents set;
        std::string error = parseInto({"smtp", word}, set);
        EXPECT_NE(std::string::npos, error.find("unknown component " + word)) << error;
    }
}

// A command with two mandatory options, one mandatory option that has a
// default, an optional value and a switch; prints what it parsed.
int testCommand(std::vector<std::string> args) {
    // The command word takes the first place, which boost skips as the program name; the usage
    // text repeats it.
    args.insert(args.begin(), "--test-command");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    // The list ends with a null pointer like main's argv, and argc leaves that pointer out.
    argv.push_back(nullptr);
    ProgramOptionsHelper helper("test things", "--test-command --domain-name=<domain_name> --mailname=<mail_name>");
    // domainName comes from the shared option set. The others add a short alias (-m), a mandatory
    // option with a default, an optional typed value and a switch that takes no value.
    helper.addOptions()
        (options::domainName, Mandatory::Yes)
        ("mailname,m", po::value<std::string>(), "mail name", Mandatory::Yes)
        ("priority", po::value<short>()->default_value(5), "priority", Mandatory::Yes)
        ("disk-quota", po::value<long long>(), "quota")
        ("in-blocks", "size in blocks");
    // Any stop during parsing must come from standardOptionsParse, since testCommand itself only
    // ever returns 0. The tests below see status 1 on errors and 0 on help.
    standardOptionsParse(helper, static_cast<int>(argv.size() - 1), argv.data());
    // An absent disk-quota prints as -1, and in-blocks prints its count, 0 or 1.
    std::cout << helper.vm["domain-name"].as<std::string>() << ' ' << helper.vm["mailname"].as<std::string>() << ' '
              << helper.vm["priority"].as<short>() << ' '
              << (helper.vm.count("disk-quota") ? helper.vm["disk-quota"].as<long long>() : -1) << ' '
              << helper.vm.count("in-blocks") << std::endl;
    return 0;
}

RunResult runTestCommand(const std::vector<std::string>& args) {
    // Parsing may end the process, so it runs in a child and its status and both streams come back
    // in the RunResult.
    return runInChild([&] { return testCommand(args); });
}

TEST(StandardOptionsParse, ParsesBothValueSpellingsAndSwitches) {
    // Traced through: a separate value word, the short -m, a negative value joined by '=', and the
    // switch counted once. priority keeps its default of 5, giving "example.com info 5 -1 1".
    auto r = runTestCommand({"--domain-name", "example.com", "-m", "info", "--disk-quota=-1", "--in-blocks"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("example.com info 5 -1 1\n", r.out);
    EXPECT_EQ("", r.err);
}

TEST(StandardOptionsParse, HelpWithoutMandatoryOptions) {
    // -h is accepted as the short spelling, and help is printed even though both mandatory options
    // are absent in each run.
    for (const auto& args : {std::vector<std::string>{"--help"}, {"--in-blocks", "-h"}}) {
        auto r = runTestCommand(args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(0u, r.out.find("test things\n"
                                 "Usage: --test-command --domain-name=<domain_name> --mailname=<mail_name>\n"
                                 "Allowed options to test things:\n"))
            << r.out;
        EXPECT_NE(std::string::npos, r.out.find("domain name (mandatory)\n"));
        EXPECT_NE(std::string::npos, r.out.find("mail name (mandatory)\n"));
        EXPECT_NE(std::string::npos, r.out.find("quota\n"));
        EXPECT_EQ(std::string::npos, r.out.find("quota (mandatory)"));
        // The added help switch is listed last.
        EXPECT_LT(r.out.find("--in-blocks"), r.out.find("-h [ --help ]"));
        EXPECT_NE(std::string::npos, r.out.find("displays this help message\n"));
    }
}

TEST(StandardOptionsParse, ReportsOnlyTheLastDeclaredMissingOption) {
    // With neither mandatory option given, only mailname is reported. It is declared after
    // domain-name, so the last missing option in declaration order wins.
    auto r = runTestCommand({});
    const std::string error = "mandatory option \"--mailname\" is not specified\n";
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(error, r.err);
    // The error line comes first on standard output, then the help.
    EXPECT_EQ(0u, r.out.find(error + "test things\nUsage: ")) << r.out;

    // Once mailname is given, the remaining missing option, domain-name, is the one named.
    r = runTestCommand({"-m", "info"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("mandatory option \"--domain-name\" is not specified\n", r.err);
}

TEST(StandardOptionsParse, ParseErrorsPrintErrorAndHelp) {
    struct Case {
        std::vector<std::string> args;
        std::string inError;
    };
    // The cases cover an unknown option placed next to --help, "--domain" refused instead of taken
    // as short for --domain-name, a repeated option, a value that is not a number, and a value
    // left out.
    const Case cases[] = {
        {{"--bogus", "--help"}, "--bogus"},  // parsing comes before help
        {{"--domain=a", "-m", "b"}, "--domain"},  // no abbreviation
        {{"--domain-name=a", "--domain-name=b", "-m", "b"}, "--domain-name"},
        {{"--domain-name=a", "-m", "b", "--disk-quota=many"}, "--disk-quota"},
        {{"--domain-name=a", "-m", "b", "--disk-quota"}, "--disk-quota"},
        // A value or name holding one of boost's message placeholders once
        // made the message grow without end; it is shown escaped.
        {{"--domain-name=a", "-m", "b", "--disk-quota=%value%"}, "('%25value%25') for option '--disk-quota'"},
        {{"--domain-name=a", "-m", "b", "--%canonical_option%"}, "--%25canonical_option%25"},
        {{"--domain-name=a", "-m", "b", "--disk-quota=5%"}, "('5%')"},
    };
    for (const auto& c : cases) {
        auto r = runTestCommand(c.args);
        EXPECT_EQ(1, r.status) << c.inError;
        ASSERT_FALSE(r.err.empty()) << c.inError;
        // The whole error fits on exactly one line of standard error, even for the values that
        // hold a newline-free placeholder.
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.inError)) << r.err;
        // Standard output starts with the same error text and then the help header.
        EXPECT_EQ(0u, r.out.find(r.err + "test things\n")) << r.out;
    }
}

TEST(MissingMandatoryOption, TextAndFamily) {
    // The message puts two dashes before the name and wraps it in double quotes.
    MissingMandatoryOption e("domain-name");
    EXPECT_STREQ("mandatory option \"--domain-name\" is not specified", e.what());
    // Reading the message through std::logic_error shows that MissingMandatoryOption derives from
    // it and keeps the same text.
    const std::logic_error& base = e;
    EXPECT_STREQ(e.what(), base.what());
}

}  // namespace
