// A mail domain in the Postfix lookup tables: its virtual_domains record, its
// standard role addresses, domain-alias maps, catch-all and bounce entries.
// Only records: the caller hands over what the panel knows (a domain's
// aliases, its addresses) and sequences the mail homes. No state: every
// operation is static, and names arrive in ASCII form, already checked.
// Failures throw (PostfixDatabaseError from the table store); nothing is
// returned as a status.
#pragma once

#include <list>
#include <string>
#include <utility>
#include <vector>

#include "postfix/table_writer.h"

namespace tavro::mail::postfix {

// The local domain the role addresses and bounce entries are handed to.
inline constexpr const char* kLocalDomain = "localhost.localdomain";
// The aliases key prefix of a domain's bounce program, and that program.
inline constexpr const char* kBouncePrefix = "_tavro_bounce_";
inline constexpr const char* kBounceProgram = "/usr/lib/tavro-9.0/bouncemessage";

class DomainManager {
public:
    // The role addresses every domain has, in the order they are written.
    static const char* const stdAddresses[6];

    // Any records left from a domain alias of that name cleared, then the
    // domain's own records.
    static void createDomain(const std::string& domain, bool disabled);
    // Standard addresses; the virtual_domains record only when enabled.
    static void createDomainRecord(TableWriter& writer, const std::string& domain, bool disabled);

    static void enableDomain(TableWriter& writer, const std::string& domain);
    static void enableDomain(const std::string& domain);
    static void disableDomain(const std::string& domain);

    static void createStandardDomainAddresses(TableWriter& writer, const std::string& domain);
    static void createStandardDomainAddresses(const std::string& domain);
    static void removeStandardDomainAddresses(TableWriter& writer, const std::string& domain);
    static void removeStandardDomainAddresses(const std::string& domain);

    // A domain goes in two steps around its mail home: the virtual_domains
    // record, then every virtual and vmailbox record that points into it.
    static void removeDomainRecord(const std::string& domain);
    static void removeDomainReferences(const std::string& domain, bool subdomains);

    // (local part, mail name) of every mail name and mail alias of a domain.
    using Addresses = std::vector<std::pair<std::string, std::string>>;
    // The alias's declaration, its standard addresses and a map of each of
    // the domain's addresses, in one postmap run.
    static void createDomainAlias(const std::string& domain, const std::string& alias, const Addresses& addresses);
    static void removeDomainAlias(const std::string& alias);
    static void renameDomainAlias(const std::string& oldAlias, const std::string& newAlias);

    // Unknown addresses of each listed domain go to target; or, removed,
    // are rejected.
    static void createCatchallFor(TableWriter& writer, const std::list<std::string>& domains,
                                  const std::string& target);
    static void removeCatchallFor(TableWriter& writer, const std::list<std::string>& domains);

    // Unknown addresses of each listed domain are bounced with message.
    static void setBounceFor(TableWriter& writer, const std::list<std::string>& domains,
                             const std::string& message);
};

}  // namespace tavro::mail::postfix
