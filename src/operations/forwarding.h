// Operations on what forwards the mail of a mail name, each whole in one
// function: its mail aliases (records, credentials and handlers at the
// domain and its aliases) and its autoresponder handlers. Names arrive
// checked, domains in ASCII form unless said otherwise. Each returns the
// command's exit status (0 done, else after the failure was reported); the
// table layer's exceptions pass through.
#pragma once

#include <string>
#include <vector>

namespace tavro::mail::operations {

// Records and handlers of alias@domain copied from mailname, then its
// credentials cloned at the domain and at every domain alias.
int addMailAlias(const std::string& domain, const std::string& mailname, const std::string& alias);
// Records, handlers, then the credentials of alias@domain everywhere.
int removeMailAlias(const std::string& domain, const std::string& mailname, const std::string& alias);

// A redirect of mailname@domain to target added to, or removed from, its
// ".qmail" file under the domain's lock. 0; the file's errors throw.
int addRedirect(const std::string& domain, const std::string& mailname, const std::string& target);
int removeRedirect(const std::string& domain, const std::string& mailname, const std::string& target);

enum class Autoresponder { On, Off };

// Adds (On) or removes (Off) the autoresponder handler of every address
// formed from the mail names and domains, each text a list for
// split at commas and blanks (domains converted to ASCII here). Every name
// of both lists is checked first: a refused one throws as the validators
// of postfix/validators.h do, before any handler changes. 0, or -1 after logging
// when anything failed: the command passes the -1 on as its status.
int setAutoresponders(const std::string& mailnames, const std::string& domains, Autoresponder state);

}  // namespace tavro::mail::operations
