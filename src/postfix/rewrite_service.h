// Where Postfix's address-rewriting daemon (trivial-rewrite) runs from, so
// a new domain can make it re-read its tables. Debian installs the daemons
// under daemon_directory, not where older packages put them.
#pragma once

#include <string>
#include <vector>

namespace tavro::mail::postfix {

// Where older packages installed the daemon.
inline constexpr const char* kTrivialRewritePath = "/usr/lib/postfix/trivial-rewrite";
inline constexpr const char* kTrivialRewriteName = "trivial-rewrite";

// The paths to look for the running daemon at, in order: Postfix's
// daemon_directory (from postconf -h) joined with the daemon's name, then
// kTrivialRewritePath. When postconf cannot tell, only the fixed path.
std::vector<std::string> trivialRewritePaths();

// Address rewriting keeps its tables open; SIGINT makes it read them again.
// Signals the first running daemon found at trivialRewritePaths(); a daemon
// not running is no failure (Postfix starts it with the tables as they are).
void signalRewriteService();

}  // namespace tavro::mail::postfix
