// Which mail home a recipient address names: the address split as boxwarden
// writes addresses, an address extension (Postfix's recipient_delimiter)
// set apart, and the home found in the domain's directory whatever the case
// of the address or of the name it was made with. Never throws; a lookup
// that fails says why.
#pragma once

#include <string>
#include <vector>

namespace boxwarden::deliver {

// Whether a and b are the same ASCII text ignoring case, as addresses are.
bool equalIgnoringCase(const std::string& a, const std::string& b);

// Splits local@domain; false unless boxwarden would accept the local part
// as a mail name and the domain as a domain name.
bool splitAddress(const std::string& address, std::string& local_r, std::string& domain_r);

// local without its extension: split before the first of delimiters (each
// character is one), as Postfix splits. False when there is no delimiter,
// or it leads the local part.
bool splitExtension(const std::string& local, const std::string& delimiters, std::string& name_r,
                    std::string& extension_r);

// The entry of domainDir that names the mail home of name, a directory and
// no symbolic link: name itself, else the one entry equal to it ignoring
// case. Missing, or Ambiguous when several spellings of it exist.
enum class HomeLookup { Found, Missing, Ambiguous };
HomeLookup findHomeEntry(const std::string& domainDir, const std::string& name, std::string& entry_r);

// qmail-command(8)'s EXT, EXT2 to EXT4 (after the first to third "-" of the
// extension) and HOST2 to HOST4 (before the last to third last "." of host).
std::vector<std::string> extensionEnvironment(const std::string& extension, const std::string& host);

}  // namespace boxwarden::deliver
