// Options that many commands share, each declared once with its name, value
// type and help text. A command picks them in its own order and says for each
// whether it is mandatory; options only one command family uses stay there.
#pragma once

#include <string>

#include "cli/options.h"

namespace tavro::mail::postfix::boxwarden_commands::options {

inline constexpr OptionDecl<std::string> domainName{"domain-name", "domain name"};
inline constexpr OptionDecl<std::string> mailname{"mailname", "mailname"};
inline constexpr OptionDecl<long long> diskQuota{"disk-quota", "disk quota"};
inline constexpr SwitchDecl mailDomainDisabled{"mail-domain-disabled,D", "the domain is disabled (currently unused)"};

}  // namespace tavro::mail::postfix::boxwarden_commands::options
