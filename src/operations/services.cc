/*
 * Carries out the mail service commands by driving the Postfix managers and restart_daemon for
 * Courier-IMAP. Each command first lets ServiceManager decide whether the selected listener bits
 * change the Postfix modules. It passes submissionWanted so the panel database is queried only
 * when that check needs it, and the check returns whether Postfix must reload. Postfix is then
 * started, stopped or restarted when the MTA bit is set, or reloaded otherwise. Courier follows
 * when a Courier bit is set. Failures are folded into one ok flag, so later steps still run after
 * an earlier one fails.
 */
#include "operations/services.h"

#include <exception>

#include "db/mysql_connection.h"
#include "panel/rc_script.h"
#include "postfix/master_cf.h"
#include "postfix/services.h"
#include "util/diag.h"
#include "util/errors.h"

namespace tavro::mail::operations {

using postfix::ModuleManager;
using postfix::ServiceManager;

namespace {

const char* const kCourier = "courier-imap";
const char* const kMessageSubmission = "message_submission";
// Both SMTP listener bits, the set the SMTP listener commands hand to the module checks.
constexpr unsigned kSmtpListeners = postfix::kComponentSmtp | postfix::kComponentSmtps;

// The panel's setting, read when a listener change asks for it.
bool submissionWanted() {
    mysql::Connection connection;
    return mysql::getBoolMiscParamSafe(kMessageSubmission, connection);
}

bool courierSelected(unsigned components) { return (components & postfix::kComponentsCourier) != 0; }

// Runs one Postfix action; a failure of any kind is reported and counts.
template <class Action>
bool postfixAction(Action action) {
    try {
        // A nonzero status from the action counts as a failure, just like an exception.
        return action() == 0;
    } catch (const std::exception& e) {
        reportException(e);
    } catch (const diag::FatalExit&) {
        throw;  // printed already; the run ends at the entry point
    } catch (...) {
        reportUntypedException();
    }
    return false;
}

// The action string goes to restart_daemon as given; its zero status is success.
bool courierAction(const char* action) { return restart_daemon(kCourier, action) == 0; }

// --stop-service and --restart-service: the listeners, then Postfix as a
// whole (or only the reload the listeners need), then Courier.
int switchService(unsigned components, bool (*check)(unsigned, const ServiceManager::SubmissionSetting&),
                  int (*mtaAction)(), const char* courier) {
    const bool reload = check(components, submissionWanted);
    bool ok = true;
    if (components & postfix::kComponentMta) {
        // Writing the call before "&& ok" makes it run even when ok is already false, so one
        // failed step does not skip the later ones.
        ok = postfixAction(mtaAction) && ok;
    } else if (reload) {
        // With the MTA bit set, the stop or restart takes the place of this reload.
        ok = postfixAction(&ServiceManager::reloadServer) && ok;
    }
    if (courierSelected(components)) ok = courierAction(courier) && ok;
    return ok ? 0 : 1;
}

void reloadIfNeeded(bool reload) {
    if (reload) ServiceManager::reloadServer();
}

// --enable- and --disable-message-submission.
int switchSubmission(void (*change)(ModuleManager&)) {
    ModuleManager& manager = ModuleManager::getInstance();
    // The modules are loaded before the change so that it edits the current set.
    manager.loadModules(false);
    change(manager);
    // Postfix reloads only when storeModules returns true.
    reloadIfNeeded(manager.storeModules(false));
    return 0;
}

}  // namespace

int startServices(unsigned components) {
    const bool reload = ServiceManager::checkEnablePostfixModules(components, submissionWanted);
    bool ok = true;
    // Assigned rather than combined, because this is the first step and ok is still true.
    if (components & postfix::kComponentMta) ok = postfixAction(&ServiceManager::startServer);
    // Unlike stop and restart, a needed reload runs here even after a start.
    if (reload) ok = postfixAction(&ServiceManager::reloadServer) && ok;
    if (courierSelected(components)) ok = courierAction("start") && ok;
    return ok ? 0 : 1;
}

int stopServices(unsigned components) {
    return switchService(components, &ServiceManager::checkDisablePostfixModules, &ServiceManager::stopServer,
                         "stop");
}

int restartServices(unsigned components) {
    return switchService(components, &ServiceManager::checkEnablePostfixModules, &ServiceManager::restartServer,
                         "restart");
}

int reloadServices(unsigned components) {
    bool ok = true;
    if (components & postfix::kComponentMta) ok = postfixAction(&ServiceManager::reloadServer);
    if (courierSelected(components)) ok = courierAction("reload") && ok;
    return ok ? 0 : 1;
}

int startSmtpListeners() {
    reloadIfNeeded(ServiceManager::checkEnablePostfixModules(kSmtpListeners, submissionWanted));
    return 0;
}

int stopSmtpListeners() {
    reloadIfNeeded(ServiceManager::checkDisablePostfixModules(kSmtpListeners, submissionWanted));
    return 0;
}

// The status passes straight through; nothing here catches or reports an exception.
int startMta() { return ServiceManager::startServer(); }

int stopMta() { return ServiceManager::stopServer(); }

int enableSubmission() {
    return switchSubmission([](ModuleManager& manager) {
        ServiceManager::addOrEnableModule(manager, postfix::SubmissionModule());
    });
}

int disableSubmission() { return switchSubmission(&ServiceManager::disableSubmission); }

}  // namespace tavro::mail::operations
