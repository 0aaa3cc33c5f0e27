// Operations on the aliases of a mail domain, each whole in one function:
// the alias's records in the lookup tables, its credentials, handlers and
// DomainKeys key copied from the domain, and what happens to mail for
// unknown addresses there; also the DomainKeys commands' key store work.
// Names arrive in ASCII form. Each returns the command's exit status (0
// done, 1 after the failure was reported); the table layer's exceptions pass
// through.
#pragma once

#include <string>

namespace tavro::mail::operations {

// What happens to mail for unknown addresses at an alias.
struct UnknownAddressAction {
    enum Kind { None, Bounce, Catchall, Reject } kind = None;
    std::string value;  // the bounce message or the catch-all target
};

// Records, handlers, key and credentials copied from the domain, then the
// action applied to the alias. Action None is refused with its message
// before anything changes.
int addDomainAlias(const std::string& domain, const std::string& alias, const UnknownAddressAction& action);
// Records, handlers, key and credentials of the alias removed.
int removeDomainAlias(const std::string& domain, const std::string& alias);
// As removeDomainAlias of the old name after addDomainAlias of the new one,
// with the alias's records and handlers moved rather than made again.
int renameDomainAlias(const std::string& domain, const std::string& oldAlias, const std::string& newAlias,
                      const UnknownAddressAction& action);

// Mail for unknown addresses of the domain and of each of its aliases (read
// from the panel database under the domain's lock): bounced with message,
// handed to target, or rejected (no catch-all record). Each returns 0.
int setBounce(const std::string& domain, const std::string& message);
int setCatchall(const std::string& domain, const std::string& target);
int removeCatchall(const std::string& domain);

// The uploaded key file stored for every domain of the comma-separated list;
// the upload is removed once the store took it.
int setDomainKey(const std::string& domains, const std::string& keyFile);
int removeDomainKey(const std::string& domains);

}  // namespace tavro::mail::operations
