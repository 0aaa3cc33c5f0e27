// A mail domain in the Postfix lookup tables: its virtual_domains record, its
// standard role addresses, domain-alias maps, catch-all and bounce entries,
// and, on creation and removal, its domain root and quota. No state: every
// operation is static, and names arrive in ASCII form, already checked.
// Failures throw (PostfixDatabaseError from the table store,
// filesystem errors from the mail homes); nothing is returned as a status.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "db/panel_db.h"
#include "postfix/table_writer.h"
#include "util/lock.h"

namespace tavro::mail::postfix {

// What removing a domain or a mail name does with the mail home.
enum OnRemoval { Keep = 0, Remove = 1, Backup = 2 };

// The local domain the role addresses and bounce entries are handed to.
inline constexpr const char* kLocalDomain = "localhost.localdomain";
// The aliases key prefix of a domain's bounce program, and that program.
inline constexpr const char* kBouncePrefix = "_tavro_bounce_";
inline constexpr const char* kBounceProgram = "/usr/lib/tavro-9.0/bouncemessage";

class DomainManager {
public:
    // Held by a command on a domain from before it reads the panel's facts
    // about the domain (its aliases, its mail names) until it has written
    // what follows from them: the panel changes its rows first and then runs
    // the command, so runs that see the rows in turn leave every record
    // matching the last rows. Never held together with another domain's.
    static tavro::MKLock lockDomain(const std::string& domain);

    // The role addresses every domain has, in the order they are written.
    static const char* const stdAddresses[6];

    // Mail home root, then any records left from a domain alias of that name
    // cleared, then the domain's own records.
    static void createDomain(const std::string& domain, bool disabled);
    static void createDomain(const std::string& domain, int64_t quota, bool disabled);
    // Standard addresses; the virtual_domains record only when enabled.
    static void createDomainRecord(TableWriter& writer, const std::string& domain, bool disabled);

    static void enableDomain(TableWriter& writer, const std::string& domain);
    static void enableDomain(const std::string& domain);
    static void disableDomain(const std::string& domain);

    static void createStandardDomainAddresses(TableWriter& writer, const std::string& domain);
    static void createStandardDomainAddresses(const std::string& domain);
    static void removeStandardDomainAddresses(TableWriter& writer, const std::string& domain);
    static void removeStandardDomainAddresses(const std::string& domain);

    // The virtual_domains record, the mail home (as onRemoval says) and
    // every virtual and vmailbox record that points into the domain.
    static void removeDomain(const std::string& domain, OnRemoval onRemoval);
    static void removeDomainReferences(const std::string& domain, bool subdomains);

    // The alias's declaration, its standard addresses and a map of every
    // mail name and mail alias of the domain (read from the panel database).
    static void createDomainAlias(TableWriter& writer, const std::string& domain, const std::string& alias);
    static void createDomainAlias(const std::string& domain, const std::string& alias);
    // The same over the domain's addresses already read (db/panel_db.h).
    static void createDomainAlias(const std::string& domain, const std::string& alias,
                                  const DomainAddresses& addresses);
    static void removeDomainAlias(const std::string& alias);
    static void renameDomainAlias(const std::string& oldAlias, const std::string& newAlias);

    // Unknown addresses of each listed domain go to target.
    static void createCatchallFor(TableWriter& writer, const std::list<std::string>& domains,
                                  const std::string& target);
    static void createCatchall(TableWriter& writer, const std::string& domain, const std::string& target);
    static void createCatchall(const std::string& domain, const std::string& target);
    static void removeCatchall(TableWriter& writer, const std::string& domain);
    static void removeCatchall(const std::string& domain);

    // Unknown addresses of each listed domain are bounced with message.
    static void setBounceFor(TableWriter& writer, const std::list<std::string>& domains,
                             const std::string& message);
    static void setBounce(TableWriter& writer, const std::string& domain, const std::string& message);
    static void setBounce(const std::string& domain, const std::string& message);
};

// Appends the domain's aliases from the panel database, in the order it
// returns them; a failed lookup leaves the list as it was.
void append_domainaliases_by_domain(std::list<std::string>& list, const std::string& domain);

}  // namespace tavro::mail::postfix
