// Relay, access and anti-spam settings: the relay mode and SMTP
// authentication in main.cf's recipient restrictions, trusted networks,
// RBL zones in the client restrictions, and the sender block list table.
// main.cf is changed only through MainCfManager and the block list only
// through the lookup table store; values that would reach either are checked
// first (std::invalid_argument), so nothing is changed for a refused value.
//
// Since Postfix 2.10 relaying is decided by smtpd_relay_restrictions before
// the recipient restrictions are consulted, so the relay modes written here
// can narrow relaying but not open it beyond what that parameter allows.
#pragma once

#include <boost/logic/tribool.hpp>

#include <string>
#include <utility>
#include <vector>

#include "postfix/table_writer.h"

namespace tavro::mail::postfix {

// Relay modes; the value is what the filter stores.
enum SmtpdRecipientRestrictionsRelayEnum { SmtpAuthRelay = 0, NoAuthRelay = 1, OpenRelay = 2, ClosedRelay = 3 };

// Rebuilds smtpd_recipient_restrictions for a relay mode: the mode's fixed
// head, then the old elements that begin with a kept prefix (policy services
// added by other tools), everything else dropped.
class SmtpdRecipientRestrictionsFilter {
public:
    explicit SmtpdRecipientRestrictionsFilter(SmtpdRecipientRestrictionsRelayEnum mode);

    SmtpdRecipientRestrictionsRelayEnum mode() const { return mode_; }
    // The elements the new value starts with.
    std::vector<std::string> head() const;
    // Old elements beginning with one of these are kept, in their order.
    const std::vector<std::string>& prefixes() const { return prefixes_; }

private:
    SmtpdRecipientRestrictionsRelayEnum mode_;
    std::vector<std::string> prefixes_;  // always {"check_policy_service"}
};

// Forms the block list record of a refused sender domain.
struct BlackDomainDBAdaptor {
    static std::pair<std::string, std::string> record(const std::string& domain);
};

class SettingsManager {
public:
    static void setOpenRelay();
    static void setClosedRelay();
    // smtpAuth true or false sets smtpd_sasl_auth_enable and the matching
    // relay mode; indeterminate touches neither. popAuth true adds the poplock
    // table to mynetworks; false or indeterminate removes it.
    static void setAuthRelay(boost::logic::tribool smtpAuth, boost::logic::tribool popAuth);

    // Replaces the reject_rbl_client elements of smtpd_client_restrictions
    // with one per zone (empty zones skipped); other elements stay. A zone
    // that is not a host name refuses the call before anything is read.
    template <class Iterator>
    static void setRBLHosts(Iterator first, Iterator last) {
        setRBLZones(std::vector<std::string>(first, last));
    }

    // The refused sender domain (ASCII, a host name) with the value "REJECT".
    static void addBlackDomain(TableWriter& writer, const std::string& domain);
    static void addBlackDomain(const std::string& domain);
    static void removeBlackDomain(const std::string& domain);

    // The mynetworks element of a trusted network: "address/bits", an IPv6
    // address in brackets. Throws std::invalid_argument for anything but an
    // IP address, or a prefix longer than the address.
    static std::string networkElement(const std::string& address, unsigned bits);
    // Adds the network to mynetworks unless it is there.
    static void addTrustedNetwork(const std::string& address, unsigned bits);
    // Removes it; a loopback address is never removed (the server's own
    // clients stay trusted).
    static void removeTrustedNetwork(const std::string& address, unsigned bits);

private:
    static void setRBLZones(const std::vector<std::string>& zones);
    static void setRelayMode(SmtpdRecipientRestrictionsRelayEnum mode);
};

}  // namespace tavro::mail::postfix
