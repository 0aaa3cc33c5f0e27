// The SPF check itself, on libspf2: one long-lived libspf2 server (with its
// DNS cache) per process, rebuilt only when the local rules or the
// explanation change; the local rules and the best guess are applied here. A check never throws: whatever goes wrong inside
// libspf2 comes back as an outcome that is not checked.
#pragma once

#include <memory>
#include <string>

#include "spf/decision.h"

struct SPF_server_struct;

namespace boxwarden::spf {

// Who is asking: the client's address, its HELO name and the envelope
// sender ("" for the null sender, when HELO is checked instead).
struct Identity {
    std::string clientAddress;
    std::string helo;
    std::string sender;
};

class SpfChecker {
public:
    SpfChecker();
    ~SpfChecker();
    SpfChecker(const SpfChecker&) = delete;
    SpfChecker& operator=(const SpfChecker&) = delete;

    // Takes the local rules and the explanation ("" for none). Returns a
    // warning when libspf2 refused one of them (that one is then left out),
    // "" otherwise. Unchanged values cost nothing.
    std::string configure(const std::string& rules, const std::string& exp);
    // Checks the sender's domain (HELO for the null sender); guess is the
    // record used when the domain publishes none ("" for no guess).
    SpfOutcome check(const Identity& identity, const std::string& guess);

private:
    struct ServerFree {
        void operator()(SPF_server_struct* server) const;
    };
    std::unique_ptr<SPF_server_struct, ServerFree> server_;
    std::string rules_;
    std::string exp_;
    bool rulesValid_ = false;
};

// Sends libspf2's own messages to the mail log instead of standard error,
// which under spawn(8) is the connection to Postfix. Call once at start.
void routeLibraryMessages();

}  // namespace boxwarden::spf
