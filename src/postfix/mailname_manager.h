// A mail name M@D in the Postfix lookup tables: its vmailbox record, its
// virtual records at the domain and at every domain alias, and its mail
// aliases. Only records: the caller hands over the domain's aliases and the
// vmailbox value, and sequences the mail home and ".qmail". No state: every
// operation is static; names arrive in ASCII form, already checked.
// Failures throw (PostfixDatabaseError from the table store); nothing is
// returned as a status.
#pragma once

#include <string>
#include <vector>

#include "postfix/domain_manager.h"

namespace tavro::mail::postfix {

// What a failed roll-back prints around the table's description.
extern const std::string doubleErrorHead;
extern const std::string doubleErrorTail;

class MailnameManager {
public:
    // The mailbox record (maildir: the vmailbox value), then the name at the
    // domain and at each of aliasDomains.
    static void createMailname(const std::string& domain, const std::string& mailname, const std::string& maildir,
                               const std::vector<std::string>& aliasDomains);
    // Only the name's own records go (at the domain and its aliases); its
    // mail aliases' records stay.
    static void removeMailname(const std::string& domain, const std::string& mailname,
                               const std::vector<std::string>& aliasDomains);

    static void createMailAlias(const std::string& domain, const std::string& mailname, const std::string& alias,
                                const std::vector<std::string>& aliasDomains);
    static void removeMailAlias(const std::string& domain, const std::string& alias,
                                const std::vector<std::string>& aliasDomains);

    // vmailbox, then virtual at the domain (the maildirs are the vmailbox
    // values of the old and the new name); a failure of virtual rewrites
    // vmailbox back before the error goes on. Filtering again is a no-op
    // where already done, so a rename run again finishes.
    static void renameMailname(const std::string& domain, const std::string& oldName, const std::string& newName,
                               const std::string& oldMaildir, const std::string& newMaildir);
    // Rewrites both tables back after a step that followed renameMailname
    // failed; a failure here is told to the operator, never thrown.
    static void restoreRename(const std::string& domain, const std::string& oldName, const std::string& newName,
                              const std::string& oldMaildir, const std::string& newMaildir);
    // The name's addresses at every one of the domain aliases, in one pass
    // over virtual; no aliases changes nothing.
    static void renameMailnameOnDomainAliases(const std::vector<std::string>& aliasDomains,
                                              const std::string& oldName, const std::string& newName);
};

}  // namespace tavro::mail::postfix
