// The mail home steps the operations share: the vmailbox value of a mail
// name, its ".qmail" file, a new home taken away again when the steps after
// it fail, and what removal does with a home. Private to src/operations.
// Failures throw as storage/maildir_manager.h says.
#pragma once

#include <string>

#include "storage/dotqmail.h"

namespace tavro::mail::operations {

// What removing a domain or a mail name does with the mail home.
enum OnRemoval { Keep = 0, Remove = 1, Backup = 2 };

// The vmailbox value: the Maildir relative to the mail names directory.
std::string maildirValue(const std::string& domain, const std::string& mailname);
// The ".qmail" file of the mail home.
DotQMailManager dotQmail(const std::string& domain, const std::string& mailname);

// The home (or the domain root) removed, ignoring a failure: the records go
// even when files remain; or set aside under a backup name.
void disposeMailnameHome(const std::string& domain, const std::string& mailname, OnRemoval onRemoval);
void disposeDomainRoot(const std::string& domain, OnRemoval onRemoval);

// Makes the mail home; true when it was there before.
bool createMailnameHome(const std::string& domain, const std::string& mailname);
// Makes the mail home, then runs steps; when one fails (a table that cannot
// be locked), a home made here goes again, so a failed run leaves no home
// without records.
template <class Steps>
void withNewHome(const std::string& domain, const std::string& mailname, const Steps& steps) {
    const bool existed = createMailnameHome(domain, mailname);
    try {
        steps();
    } catch (...) {
        if (!existed) disposeMailnameHome(domain, mailname, Remove);  // the first failure is the one reported
        throw;
    }
}

}  // namespace tavro::mail::operations
