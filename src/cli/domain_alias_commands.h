// Commands for domain aliases, for mail to addresses that do not exist in a
// domain (bounce, catch-all, reject) and for a domain's DomainKeys key.
#pragma once

namespace tavro::mail::postfix::boxwarden_commands {

int addDomainAlias(int argc, char** argv);
int removeDomainAlias(int argc, char** argv);
int renameDomainAlias(int argc, char** argv);
int setBounce(int argc, char** argv);
int setCatchAll(int argc, char** argv);
int setReject(int argc, char** argv);
int removeReject(int argc, char** argv);
int setDomainKey(int argc, char** argv);
int removeDomainKey(int argc, char** argv);

}  // namespace tavro::mail::postfix::boxwarden_commands
