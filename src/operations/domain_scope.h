// What every operation on one mail domain holds and reads first: the
// domain's lock, and the domain's aliases from the panel database (inside the
// operation's panel session). Private to src/operations.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "util/lock.h"

namespace tavro::mail::operations {

// Held by a command on a domain from before it reads the panel's facts
// about the domain (its aliases, its mail names) until it has written what
// follows from them: the panel changes its rows first and then runs the
// command, so runs that see the rows in turn leave every record matching the
// last rows. Never held together with another domain's.
tavro::MKLock lockDomain(const std::string& domain);

// The domain's aliases in the order the panel database returns them; a
// failed lookup (logged) is no aliases.
std::vector<std::string> domainAliasesOf(const std::string& domain);
// The domain, then its aliases.
std::list<std::string> domainAndAliases(const std::string& domain);

}  // namespace tavro::mail::operations
