// The domain and mail name most mail commands act on, read from the parsed
// "domain-name" and "mailname" options and checked before any change: the
// domain in its ASCII form, the mail name held to the mail name rules.
#pragma once

#include <string>

#include "cli/common_options.h"
#include "cli/options.h"
#include "postfix/validators.h"

namespace tavro::mail::postfix::boxwarden_commands {

struct MailAccount {
    std::string domain;    // ASCII form
    std::string mailname;  // checked
    std::string address() const { return mailname + "@" + domain; }
};

// Declares the two options, both mandatory; for the commands that take no others.
inline void mailAccountOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(options::domainName, Mandatory::Yes)(options::mailname, Mandatory::Yes);
}

// Throws tavro::idn::IdnaError or std::invalid_argument for a refused name.
inline MailAccount mailAccount(const ProgramOptionsHelper& helper) {
    MailAccount account{mailname_validators::asciiDomainName(helper.vm["domain-name"].as<std::string>()),
                        helper.vm["mailname"].as<std::string>()};
    mailname_validators::checkMailName(account.mailname);
    return account;
}

}  // namespace tavro::mail::postfix::boxwarden_commands
