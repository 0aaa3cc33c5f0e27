// The parsed options of one command, built from its command-table row: the
// row's own help texts and option declarations, parsed from the command line
// the handler was given (argv[0] is the command word). Help and option errors
// end the run inside the constructor, as standardOptionsParse does; the
// value getters throw as the validators do for a refused name.
#pragma once

#include <string>

#include "cli/mail_account.h"
#include "cli/options.h"

namespace tavro::mail::postfix::boxwarden_commands {

class CommandOptions : public ProgramOptionsHelper {
public:
    CommandOptions(int argc, char** argv);

    bool has(const char* name) const { return vm.count(name) > 0; }
    // The option's text; "" when it was not given.
    std::string text(const char* name) const;
    // The option's domain name in ASCII form, checked.
    std::string domain(const char* name = "domain-name") const;
    // "domain-name" and "mailname", checked (cli/mail_account.h).
    MailAccount account() const { return mailAccount(*this); }
};

}  // namespace tavro::mail::postfix::boxwarden_commands
