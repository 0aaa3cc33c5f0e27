// Option parsing shared by every command handler: the per-run option object
// with its mandatory list and help text, the parse routine that turns every
// option problem into a message plus help and an exit, and the option value
// types with their own syntax (prefix length, account format, mail components).
#pragma once

#include <boost/any.hpp>
#include <boost/program_options.hpp>

#include <forward_list>
#include <ostream>
#include <string>
#include <vector>

namespace tavro::mail::postfix::boxwarden_commands {

// The parse style: Unix style, but a long option must be spelled in full.
inline constexpr int kOptionStyle = 0x1F7;
static_assert(kOptionStyle == (boost::program_options::command_line_style::unix_style &
                               ~boost::program_options::command_line_style::allow_guessing),
              "option style must be unix_style without abbreviations");

// A mandatory option absent after parsing.
class MissingMandatoryOption : public boost::program_options::error {
public:
    explicit MissingMandatoryOption(const std::string& name);
};

// Whether parsing fails without the option; a named choice, so a declaration
// reads as what it means.
enum class Mandatory { No, Yes };

// An option with a value of type T, declared once and used by every command
// that takes it (cli/common_options.h), so its name and help text cannot drift.
template <class T>
struct OptionDecl {
    const char* name;  // "long" or "long,x"
    const char* help;
};

// A switch without a value, declared once.
struct SwitchDecl {
    const char* name;
    const char* help;
};

// The option every command accepts; standardOptionsParse adds it.
inline constexpr SwitchDecl helpOption{"help,h", "displays this help message"};

class ProgramOptionsHelper {
public:
    // Declares options in a chain of calls, as boost's add_options() does.
    class OptionAppender {
    public:
        explicit OptionAppender(ProgramOptionsHelper& helper) : helper_(&helper) {}
        // An option with a value; name is "long" or "long,x". Takes ownership
        // of the value semantic, like boost's option_description.
        OptionAppender& operator()(const char* name, const boost::program_options::value_semantic* semantic,
                                   const char* help, Mandatory mandatory = Mandatory::No);
        // A switch without a value.
        OptionAppender& operator()(const char* name, const char* help, Mandatory mandatory = Mandatory::No);
        // A shared declaration.
        template <class T>
        OptionAppender& operator()(const OptionDecl<T>& option, Mandatory mandatory = Mandatory::No) {
            return (*this)(option.name, boost::program_options::value<T>(), option.help, mandatory);
        }
        OptionAppender& operator()(const SwitchDecl& option, Mandatory mandatory = Mandatory::No) {
            return (*this)(option.name, option.help, mandatory);
        }

    private:
        ProgramOptionsHelper* helper_;
    };

    ProgramOptionsHelper(const std::string& description, const std::string& usageLine);

    OptionAppender addOptions() { return OptionAppender(*this); }

    // Prints the description, the usage line and the option listing, then
    // exits with the code.
    [[noreturn]] void usage(int code, std::ostream& out) const;

    const std::forward_list<std::string>& mandatory() const { return mandatory_; }
    const boost::program_options::options_description& options() const { return options_; }

private:
    boost::program_options::options_description options_;

public:
    boost::program_options::variables_map vm;  // filled by standardOptionsParse

private:
    std::string description_;
    std::forward_list<std::string> mandatory_;  // long names, last declared first
    std::string usageLine_;
};

// Adds "--help", parses argv (argv[0] is the command word and is skipped) and
// returns only when the options parsed, no help was asked for and every
// mandatory option is present; otherwise prints and exits (help: 0, error: 1).
void standardOptionsParse(ProgramOptionsHelper& helper, int argc, char** argv);

// Parse-only runs, for the command-line fuzzer: while a ParseOnlyScope is
// alive, standardOptionsParse ends the command where it would return or exit
// by throwing ParseOnlyStop (a help or error exit prints nothing), so a
// handler never reaches its actions. Not a std::exception, so a handler's own
// catch of those lets it through.
struct ParseOnlyStop {
    int code;  // 0 parsed (or help asked for), 1 an option error
};

class ParseOnlyScope {
public:
    ParseOnlyScope();
    ~ParseOnlyScope();
    ParseOnlyScope(const ParseOnlyScope&) = delete;
    ParseOnlyScope& operator=(const ParseOnlyScope&) = delete;
};

// A network prefix length, 0 to 128.
struct IPMask {
    unsigned short bits = 0;
};

// POP3/IMAP account name format.
enum class ShortnameFormat { Compound = 0, Both = 1 };

// A set of mail service components; empty means none was named.
class SelectedMailComponents {
public:
    enum MailComponents : unsigned {
        MTA = 1,
        SMTP = 2,
        SMTPS = 4,
        SUBMISSION = 8,
        POP3 = 16,
        IMAP = 32,
        POP3S = 64,
        IMAPS = 128,
        ALL = 65535,
    };
    unsigned mask() const { return mask_; }
    void add(unsigned bits) { mask_ |= bits; }
    // The bits of a component word, or 0 for an unknown word.
    static unsigned bitsOf(const std::string& word);

private:
    unsigned mask_ = 0;
};

// Conversion hooks boost::program_options finds by argument-dependent lookup.
void validate(boost::any& value, const std::vector<std::string>& tokens, IPMask*, int);
void validate(boost::any& value, const std::vector<std::string>& tokens, ShortnameFormat*, int);
void validate(boost::any& value, const std::vector<std::string>& tokens, SelectedMailComponents*, int);

}  // namespace tavro::mail::postfix::boxwarden_commands
