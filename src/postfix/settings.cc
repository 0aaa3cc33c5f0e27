/*
 * Applies the relay, RBL, trusted network and block list settings. It edits main.cf parameters
 * through MainCfManager and block list records through TableWriter and TableStore. Each public
 * method checks its input before touching either store. Relay mode changes go through
 * setRelayMode, which creates the no-relay table file before the rebuilt restrictions name it.
 * setAuthRelay combines the SASL switch, the relay mode and the poplock element of mynetworks.
 */
#include "postfix/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cerrno>
#include <stdexcept>

#include "postfix/table_store.h"
#include "postfix/filters.h"
#include "postfix/main_cf.h"
#include "postfix/tables.h"
#include "util/errors.h"
#include "util/names.h"
#include "util/system.h"
#include "util/unique_fd.h"

namespace tavro::mail::postfix {

namespace {

constexpr const char* kRecipientRestrictions = "smtpd_recipient_restrictions";
constexpr const char* kClientRestrictions = "smtpd_client_restrictions";
constexpr const char* kSaslAuthEnable = "smtpd_sasl_auth_enable";
constexpr const char* kMynetworks = "mynetworks";
constexpr const char* kYes = "yes";
constexpr const char* kNo = "no";
constexpr const char* kPolicyServicePrefix = "check_policy_service";
constexpr const char* kCheckClientAccess = "check_client_access";
constexpr const char* kRejectRblClient = "reject_rbl_client";
constexpr const char* kReject = "REJECT";
constexpr const char* kListSeparator = ", ";
constexpr unsigned kIPv4Bits = 32;
constexpr unsigned kIPv6Bits = 128;
constexpr mode_t kNoRelayMode = 0644;

// The path of a "type:path" map name.
std::string mapPath(const std::string& table) { return table.substr(table.find(':') + 1); }

// Postfix answers 451 to every recipient while a table named in the
// restrictions is missing, so a table is created empty before it is named.
// An existing one is left exactly as it is.
void ensureNoRelayTable() {
    // When the name has no ':', find gives npos and npos + 1 wraps to 0, so the whole name is the
    // path; "hash:/x/y" gives "/x/y".
    const std::string path = mapPath(tables::kNoRelay);
    // With O_CREAT | O_EXCL, any existing entry at the path, a symbolic link included, fails with
    // EEXIST. The existing entry is neither followed nor truncated.
    UniqueFd fd(retryEintr(
        [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNoRelayMode); }));
    // errno is read only when open failed; EEXIST is the normal outcome once the table exists.
    if (!fd && errno != EEXIST) throw SystemError("create " + path);
}

void checkBlackDomain(const std::string& domain) {
    if (!isHostName(domain)) throw std::invalid_argument("invalid domain name '" + table_filters::detail::printable(domain) + "'");
}

}  // namespace

SmtpdRecipientRestrictionsFilter::SmtpdRecipientRestrictionsFilter(SmtpdRecipientRestrictionsRelayEnum mode)
    : mode_(mode), prefixes_{kPolicyServicePrefix} {}

std::vector<std::string> SmtpdRecipientRestrictionsFilter::head() const {
    const std::string clientAccess = std::string(kCheckClientAccess) + " " + tables::kNoRelay;
    // NoAuthRelay and ClosedRelay leave the switch and share the head at the end, as does any
    // value outside the enum. With SmtpAuthRelay and a no-relay table T, the head is
    // "permit_mynetworks", "check_client_access T", "permit_sasl_authenticated",
    // "reject_unauth_destination".
    switch (mode_) {
        case SmtpAuthRelay:
            return {"permit_mynetworks", clientAccess, "permit_sasl_authenticated", "reject_unauth_destination"};
        case OpenRelay:
            // Postfix takes the first element that matches, so a leading "permit" accepts every
            // recipient before the later elements are reached.
            return {"permit", clientAccess, "reject"};
        case NoAuthRelay:
        case ClosedRelay:
            break;
    }
    return {"permit_mynetworks", clientAccess, "reject_unauth_destination"};
}

std::pair<std::string, std::string> BlackDomainDBAdaptor::record(const std::string& domain) {
    return {domain, kReject};
}

void SettingsManager::setRelayMode(SmtpdRecipientRestrictionsRelayEnum mode) {
    ensureNoRelayTable();
    MainCfManager::getInstance().filterStringValues(kRecipientRestrictions, SmtpdRecipientRestrictionsFilter(mode));
}

void SettingsManager::setOpenRelay() { setRelayMode(OpenRelay); }

void SettingsManager::setClosedRelay() { setRelayMode(ClosedRelay); }

void SettingsManager::setAuthRelay(boost::logic::tribool smtpAuth, boost::logic::tribool popAuth) {
    MainCfManager& mainCf = MainCfManager::getInstance();
    // A tribool tests true in if only when it is true, and !smtpAuth is true only when it is
    // false. An indeterminate value therefore takes neither branch, which is why this is an
    // else-if and not a plain else.
    if (smtpAuth) {
        mainCf.replaceStringValue(kSaslAuthEnable, kYes);
        setRelayMode(SmtpAuthRelay);
    } else if (!smtpAuth) {
        mainCf.replaceStringValue(kSaslAuthEnable, kNo);
        setRelayMode(NoAuthRelay);
    }
    // This is the same test, so an indeterminate popAuth falls into the removal branch. The table
    // is ensured before mynetworks names it.
    if (popAuth) {
        TableStore::ensureTable(tables::kPoplock);
        mainCf.appendStringValue(kMynetworks, tables::kPoplock);
    } else {
        mainCf.removeListElement(kMynetworks, tables::kPoplock);
    }
}

void SettingsManager::setRBLZones(const std::vector<std::string>& zones) {
    // Every zone is validated before main.cf is read, so one bad zone changes nothing.
    for (const std::string& zone : zones)
        if (!zone.empty() && !isHostName(zone)) throw std::invalid_argument("invalid RBL zone '" + table_filters::detail::printable(zone) + "'");

    MainCfManager& mainCf = MainCfManager::getInstance();
    const std::string current = mainCf.getStringValue(kClientRestrictions, false);
    std::vector<std::string> elements;
    if (!current.empty()) {
        std::vector<std::string> pieces;
        // The value is split on commas only and each piece is trimmed. Any piece containing
        // reject_rbl_client anywhere is dropped. For example, "permit_mynetworks,
        // reject_rbl_client a.example" with zones {"b.example"} becomes "permit_mynetworks,
        // reject_rbl_client b.example".
        boost::algorithm::split(pieces, current, boost::algorithm::is_any_of(","),
                                boost::algorithm::token_compress_on);
        for (std::string& piece : pieces) {
            boost::algorithm::trim(piece);
            if (!piece.empty() && piece.find(kRejectRblClient) == std::string::npos) elements.push_back(piece);
        }
    }
    for (const std::string& zone : zones)
        if (!zone.empty()) elements.push_back(std::string(kRejectRblClient) + " " + zone);
    // An empty zone list removes all RBL elements; if nothing else remains, the parameter is
    // written as an empty string.
    mainCf.replaceStringValue(kClientRestrictions, boost::algorithm::join(elements, kListSeparator));
}

void SettingsManager::addBlackDomain(TableWriter& writer, const std::string& domain) {
    checkBlackDomain(domain);
    const auto record = BlackDomainDBAdaptor::record(domain);
    writer.addChange(tables::kBlacklists, record.first, record.second);
}

void SettingsManager::addBlackDomain(const std::string& domain) {
    TableWriter writer(true, true);
    addBlackDomain(writer, domain);
}

void SettingsManager::removeBlackDomain(const std::string& domain) {
    checkBlackDomain(domain);
    // Removal goes by key alone, so the domain is checked the same way as when adding.
    TableStore::removeRecord(tables::kBlacklists, BlackDomainDBAdaptor::record(domain).first);
}

std::string SettingsManager::networkElement(const std::string& address, unsigned bits) {
    const bool v6 = isIPv6Address(address);
    if (!v6 && !isIPv4Address(address)) throw std::invalid_argument("invalid IP address '" + table_filters::detail::printable(address) + "'");
    // bits is unsigned, so the accepted range is 0 to 32 for IPv4 and 0 to 128 for IPv6.
    if (bits > (v6 ? kIPv6Bits : kIPv4Bits))
        throw std::invalid_argument("invalid netmask " + std::to_string(bits) + " for " + address);
    return (v6 ? "[" + address + "]" : address) + "/" + std::to_string(bits);
}

void SettingsManager::addTrustedNetwork(const std::string& address, unsigned bits) {
    MainCfManager::getInstance().appendStringValue(kMynetworks, networkElement(address, bits));
}

void SettingsManager::removeTrustedNetwork(const std::string& address, unsigned bits) {
    // The element is built before the loopback test, so an invalid address or netmask throws even
    // when it would otherwise be skipped.
    const std::string element = networkElement(address, bits);
    if (isLoopbackIP(address)) return;
    MainCfManager::getInstance().removeListElement(kMynetworks, element);
}

}  // namespace tavro::mail::postfix
