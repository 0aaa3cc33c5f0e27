// The catalogue of command texts: for every command (legacy letter first where
// it has one) its name column, its options in help notation and a one-sentence
// description. The program-level help commands print it; it holds no handlers.
#pragma once

#include <cstddef>

namespace tavro::mail::postfix::boxwarden_commands {

struct UsageEntry {
    const char* name;         // "--add-domain" or "-p, --start-smtpd"
    const char* usage;        // may be empty
    const char* description;  // continuation lines start with eight blanks
};

extern const UsageEntry usageCatalogue[];
extern const std::size_t usageCatalogueSize;

}  // namespace tavro::mail::postfix::boxwarden_commands
