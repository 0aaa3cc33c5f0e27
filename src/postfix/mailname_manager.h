// A mail name M@D in the Postfix lookup tables (its vmailbox record and its
// virtual records at the domain and every domain alias), its mail aliases,
// its mail home with quota and its ".qmail" delivery file. No state: every
// operation is static; names arrive in ASCII form, already checked.
// Failures throw (PostfixDatabaseError from the table store, filesystem
// errors from the mail home); nothing is returned as a status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "postfix/domain_manager.h"

namespace tavro::mail::postfix {

// What a failed roll-back prints around the table's description.
extern const std::string doubleErrorHead;
extern const std::string doubleErrorTail;

class MailnameManager {
public:
    // Mail home, a reset ".qmail", the quota (or none: the domain default),
    // then the records.
    static void createMailname(const std::string& domain, const std::string& mailname, int64_t quota);
    static void createMailname(const std::string& domain, const std::string& mailname);
    // Only the name's own records go (at the domain and its aliases); its
    // mail aliases' records stay. A mail home that cannot be deleted is left.
    static void removeMailname(const std::string& domain, const std::string& mailname, OnRemoval onRemoval);

    static void createMailAlias(const std::string& domain, const std::string& mailname, const std::string& alias);
    static void removeMailAlias(const std::string& domain, const std::string& mailname, const std::string& alias);

    // vmailbox and virtual at the domain, then the mail home; a failure
    // after a table was rewritten rewrites it back before the error goes on.
    // A rename killed or failed after the home moved is finished by running
    // it again: the home stays, the tables are filtered again.
    static void renameMailname(const std::string& domain, const std::string& oldName, const std::string& newName);
    // Marks the rename done once its credentials and handlers followed.
    static void finishRename(const std::string& domain, const std::string& oldName, const std::string& newName);
    // The name's addresses at every one of the domain aliases, in one pass
    // over virtual; no aliases changes nothing.
    static void renameMailnameOnDomainAliases(const std::vector<std::string>& aliasDomains,
                                              const std::string& oldName, const std::string& newName);

    static void enableDelivery(const std::string& domain, const std::string& mailname);
    static void disableDelivery(const std::string& domain, const std::string& mailname);
    static void addForward(const std::string& domain, const std::string& mailname, const std::string& target);
    static void removeForward(const std::string& domain, const std::string& mailname, const std::string& target);
};

}  // namespace tavro::mail::postfix
