#include "cli/options.h"

#include <boost/make_shared.hpp>

#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>

#include "util/strings.h"
#include "util/uerr.h"

namespace po = boost::program_options;

namespace tavro::mail::postfix::boxwarden_commands {

namespace {

constexpr const char* kCaptionPrefix = "Allowed options to ";
constexpr const char* kMandatorySuffix = " (mandatory)";
constexpr const char* kUsagePrefix = "Usage: ";
constexpr const char* kHelpKey = "help";
constexpr unsigned kLineLength = 80;
constexpr unsigned kMaxPrefixLength = 128;

// Set while a ParseOnlyScope is alive.
bool parseOnly = false;

// "domain-name,d" is stored in the variables map as "domain-name".
std::string longName(const char* name) {
    std::string s(name);
    return s.substr(0, s.find(','));
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Leading blanks and one "+" (itself followed by blanks) are allowed; the
// rest must be digits. Stops as soon as the number leaves 16 bits.
std::optional<unsigned short> parsePrefixLength(const std::string& text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && isBlank(text[i])) ++i;
    if (i == n || text[i] == '-') return std::nullopt;
    if (text[i] == '+') {
        ++i;
        while (i < n && isBlank(text[i])) ++i;
        if (i == n) return std::nullopt;
    }
    unsigned value = 0;
    for (; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        if (value > 0xFFFF) return std::nullopt;
    }
    if (value > kMaxPrefixLength) return std::nullopt;
    return static_cast<unsigned short>(value);
}

// boost fills an option error's message by replacing each "%name%"
// placeholder until none is left, so a value that holds a placeholder itself
// ("--disk-quota=%value%") would be replaced forever, the message growing
// until memory runs out. Such a value is shown with its percent signs written
// "%25" before the message is made.
struct ErrorPlaceholders : po::error_with_option_name {
    static std::map<std::string, std::string>& of(po::error_with_option_name& e) {
        return e.*&ErrorPlaceholders::m_substitutions;
    }
};

bool holdsPlaceholder(const std::string& value) {
    static const char* const kPlaceholders[] = {"%canonical_option%", "%option%", "%original_token%", "%prefix%",
                                                "%value%"};
    for (const char* placeholder : kPlaceholders)
        if (value.find(placeholder) != std::string::npos) return true;
    return false;
}

std::string optionErrorText(po::error_with_option_name& e) {
    for (auto& [name, value] : ErrorPlaceholders::of(e)) {
        if (!holdsPlaceholder(value)) continue;
        std::string escaped;
        for (char c : value) escaped += c == '%' ? std::string("%25") : std::string(1, c);
        value = escaped;
    }
    return e.what();
}

}  // namespace

MissingMandatoryOption::MissingMandatoryOption(const std::string& name)
    : po::error("mandatory option \"--" + name + "\" is not specified") {}

ProgramOptionsHelper::ProgramOptionsHelper(const std::string& description, const std::string& usageLine)
    : options_(kCaptionPrefix + description, kLineLength), description_(description), usageLine_(usageLine) {}

ProgramOptionsHelper::OptionAppender& ProgramOptionsHelper::OptionAppender::operator()(
    const char* name, const po::value_semantic* semantic, const char* help, Mandatory mandatory) {
    const bool required = mandatory == Mandatory::Yes;
    std::string text(help);
    if (required) text += kMandatorySuffix;
    // The description owns the semantic from here on, even if a later step throws.
    auto option = boost::make_shared<po::option_description>(name, semantic, text.c_str());
    if (required) helper_->mandatory_.push_front(longName(name));
    helper_->options_.add(option);
    return *this;
}

ProgramOptionsHelper::OptionAppender& ProgramOptionsHelper::OptionAppender::operator()(const char* name,
                                                                                       const char* help,
                                                                                       Mandatory mandatory) {
    // A switch takes no token, as boost's own add_options() declares one.
    return (*this)(name, new po::untyped_value(true), help, mandatory);
}

void ProgramOptionsHelper::usage(int code, std::ostream& out) const {
    out << description_ << std::endl;
    out << kUsagePrefix << usageLine_ << std::endl;
    out << options_ << std::endl;
    std::exit(code);
}

ParseOnlyScope::ParseOnlyScope() { parseOnly = true; }
ParseOnlyScope::~ParseOnlyScope() { parseOnly = false; }

void standardOptionsParse(ProgramOptionsHelper& helper, int argc, char** argv) {
    std::optional<std::string> failure;
    bool help = false;
    try {
        helper.addOptions()(helpOption);
        po::store(po::parse_command_line(argc, argv, helper.options(), kOptionStyle), helper.vm);
        po::notify(helper.vm);
        // Help wins over missing mandatory options, not over parse errors.
        help = helper.vm.count(kHelpKey) != 0;
        if (!help)
            for (const auto& name : helper.mandatory())
                if (!helper.vm.count(name)) throw MissingMandatoryOption(name);
    } catch (po::error_with_option_name& e) {
        // The message quotes the refused value, which stays on the line.
        failure = printable(optionErrorText(e));
    } catch (const po::error& e) {
        failure = printable(e.what());
    }
    if (parseOnly) throw ParseOnlyStop{failure ? 1 : 0};
    // Exit outside the handler so no exception object is alive at exit.
    if (help) helper.usage(0, std::cout);
    if (failure) {
        uerr << *failure << std::endl;
        helper.usage(1, std::cout);
    }
}

unsigned SelectedMailComponents::bitsOf(const std::string& word) {
    static const std::map<std::string, unsigned> table{
        {"mta", MTA},   {"smtp", SMTP},   {"smtps", SMTPS}, {"submission", SUBMISSION}, {"pop3", POP3},
        {"imap", IMAP}, {"pop3s", POP3S}, {"imaps", IMAPS}, {"all", ALL},
    };
    auto it = table.find(word);
    return it == table.end() ? 0 : it->second;
}

void validate(boost::any& value, const std::vector<std::string>& tokens, IPMask*, int) {
    po::validators::check_first_occurrence(value);
    const std::string& token = po::validators::get_single_string(tokens);
    auto bits = parsePrefixLength(token);
    if (!bits) throw po::invalid_option_value(token);
    value = IPMask{*bits};
}

void validate(boost::any& value, const std::vector<std::string>& tokens, ShortnameFormat*, int) {
    po::validators::check_first_occurrence(value);
    const std::string& token = po::validators::get_single_string(tokens);
    if (token == "compound")
        value = ShortnameFormat::Compound;
    else if (token == "both")
        value = ShortnameFormat::Both;
    else
        throw po::invalid_option_value(token);
}

void validate(boost::any& value, const std::vector<std::string>& tokens, SelectedMailComponents*, int) {
    // Occurrences accumulate: "--mail-component=smtp --mail-component=smtps".
    SelectedMailComponents set;
    if (!value.empty()) set = boost::any_cast<const SelectedMailComponents&>(value);
    for (const auto& word : tokens) {
        unsigned bits = SelectedMailComponents::bitsOf(word);
        if (bits == 0) throw po::invalid_option_value("unknown component " + word);
        set.add(bits);
    }
    value = set;
}

}  // namespace tavro::mail::postfix::boxwarden_commands
