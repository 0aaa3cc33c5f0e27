/*
 * Applies the server-wide mail settings through Courier-IMAP's variables and Postfix's
 * SettingsManager and MainCfManager, reloading Postfix after each change it must reread.
 */
#include "operations/settings.h"

#include <boost/lexical_cast.hpp>

#include "companions/courier_config.h"
#include "postfix/main_cf.h"
#include "postfix/services.h"
#include "postfix/settings.h"

namespace tavro::mail::operations {

using postfix::MainCfManager;
using postfix::ServiceManager;
using postfix::SettingsManager;

int setMailParams(bool relayclient, bool smtpauth, bool popauth, short poplockTime) {
    // Courier's variables are set first, and a failure there leaves Postfix untouched and returns
    // 1.
    if (set_courier_params(relayclient, popauth, poplockTime, 0) != 0) return 1;
    // With relaying open, smtpauth and popauth play no part in Postfix's settings.
    if (relayclient)
        SettingsManager::setOpenRelay();
    else
        SettingsManager::setAuthRelay(smtpauth, popauth);
    ServiceManager::reloadServer();
    return 0;
}

int setRblZones(const std::vector<std::string>& zones) {
    SettingsManager::setRBLHosts(zones.begin(), zones.end());
    ServiceManager::reloadServer();
    return 0;
}

int changeTrustedNetwork(bool add, const std::string& address, unsigned bits) {
    if (add)
        SettingsManager::addTrustedNetwork(address, bits);
    else
        SettingsManager::removeTrustedNetwork(address, bits);
    ServiceManager::reloadServer();
    return 0;
}

int changeBlackDomain(bool add, const std::string& domain) {
    if (add)
        SettingsManager::addBlackDomain(domain);
    else
        SettingsManager::removeBlackDomain(domain);
    // Unlike the other changes, no reload of Postfix follows.
    return 0;
}

int setMaxLetterSize(long long size) {
    // An unlimited letter is as large as a mailbox may grow.
    if (size == 0)
        size = boost::lexical_cast<long long>(MainCfManager::getInstance().getStringValue(postfix::kMailboxSizeLimit, false));
    MainCfManager::getInstance().replaceStringValue(postfix::kMessageSizeLimit, std::to_string(size));
    ServiceManager::reloadServer();
    return 0;
}

}  // namespace tavro::mail::operations
