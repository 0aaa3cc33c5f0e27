#include "cli/service_commands.h"

#include <exception>
#include <iostream>
#include <string>

#include "cli/command_options.h"
#include "cli/options.h"
#include "postfix/master_cf.h"
#include "postfix/services.h"
#include "util/diag.h"
#include "util/errors.h"
#include "panel/rc_script.h"

namespace tavro::mail::postfix::boxwarden_commands {

namespace {

const char* const kCourier = "courier-imap";
constexpr OptionDecl<SelectedMailComponents> componentOption{
    "mail-component", "mail component name (mta|smtp|smtps|submission|pop3|imap|pop3s|imaps|all) (default all)"};
constexpr unsigned kSmtpListeners = SelectedMailComponents::SMTP | SelectedMailComponents::SMTPS;
// The option's bits are the ones the service manager reads.
static_assert(SelectedMailComponents::MTA == kComponentMta && SelectedMailComponents::SMTP == kComponentSmtp &&
                  SelectedMailComponents::SMTPS == kComponentSmtps &&
                  SelectedMailComponents::SUBMISSION == kComponentSubmission &&
                  (SelectedMailComponents::POP3 | SelectedMailComponents::IMAP | SelectedMailComponents::POP3S |
                   SelectedMailComponents::IMAPS) == kComponentsCourier,
              "mail component bits differ");

}  // namespace

void serviceOptions(ProgramOptionsHelper& helper) { helper.addOptions()(componentOption); }

namespace {

// Parses the one option of the service commands; no component means all.
unsigned parseComponents(int argc, char** argv) {
    const CommandOptions helper(argc, argv);
    auto it = helper.vm.find(componentOption.name);
    const unsigned mask = it == helper.vm.end() ? 0 : it->second.as<SelectedMailComponents>().mask();
    return mask == 0 ? SelectedMailComponents::ALL : mask;
}

bool courierSelected(unsigned components) { return (components & kComponentsCourier) != 0; }

// Runs one Postfix action; a failure of any kind is reported and counts.
template <class Action>
bool postfixAction(Action action) {
    try {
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

bool courierAction(const char* action) { return restart_daemon(kCourier, action) == 0; }

// --stop-service and --restart-service: the listeners, then Postfix as a
// whole (or only the reload the listeners need), then Courier.
int switchService(unsigned components, bool (*check)(unsigned), int (*mtaAction)(), const char* courier) {
    const bool reload = check(components);
    bool ok = true;
    if (components & SelectedMailComponents::MTA) {
        ok = postfixAction(mtaAction) && ok;
    } else if (reload) {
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
    manager.loadModules(false);
    change(manager);
    reloadIfNeeded(manager.storeModules(false));
    return 0;
}

}  // namespace

int startService(int argc, char** argv) {
    const unsigned components = parseComponents(argc, argv);
    const bool reload = ServiceManager::checkEnablePostfixModules(components);
    bool ok = true;
    if (components & SelectedMailComponents::MTA) ok = postfixAction(&ServiceManager::startServer);
    if (reload) ok = postfixAction(&ServiceManager::reloadServer) && ok;
    if (courierSelected(components)) ok = courierAction("start") && ok;
    return ok ? 0 : 1;
}

int stopService(int argc, char** argv) {
    const unsigned components = parseComponents(argc, argv);
    return switchService(components, &ServiceManager::checkDisablePostfixModules, &ServiceManager::stopServer,
                         "stop");
}

int restartService(int argc, char** argv) {
    const unsigned components = parseComponents(argc, argv);
    return switchService(components, &ServiceManager::checkEnablePostfixModules, &ServiceManager::restartServer,
                         "restart");
}

int reloadService(int argc, char** argv) {
    const unsigned components = parseComponents(argc, argv);
    bool ok = true;
    if (components & SelectedMailComponents::MTA) ok = postfixAction(&ServiceManager::reloadServer);
    if (courierSelected(components)) ok = courierAction("reload") && ok;
    return ok ? 0 : 1;
}

int statusService(int argc, char** argv) {
    const unsigned components = parseComponents(argc, argv);
    if (components & SelectedMailComponents::MTA) {
        std::cout << "mta " << std::flush;
        print_status(ServiceManager::statusServer(0));
    }
    if (courierSelected(components)) {
        // One daemon set serves all four; ask once.
        const int courier = restart_daemon(kCourier, "status");
        const struct {
            unsigned bit;
            const char* word;
        } rows[] = {{SelectedMailComponents::POP3, "pop3 "},
                    {SelectedMailComponents::POP3S, "pop3s "},
                    {SelectedMailComponents::IMAP, "imap "},
                    {SelectedMailComponents::IMAPS, "imaps "}};
        for (const auto& row : rows) {
            if (!(components & row.bit)) continue;
            std::cout << row.word << std::flush;
            print_status(courier);
        }
    }
    return 0;
}

int startSMTPD(int, char**) {
    reloadIfNeeded(ServiceManager::checkEnablePostfixModules(kSmtpListeners));
    return 0;
}

int restartSMTPD(int argc, char** argv) { return startSMTPD(argc, argv); }

int stopSMTPD(int, char**) {
    reloadIfNeeded(ServiceManager::checkDisablePostfixModules(kSmtpListeners));
    return 0;
}

int statusMTA(int, char**) {
    print_status(ServiceManager::statusServer(0));
    return 0;
}

int startMTA(int, char**) { return ServiceManager::startServer(); }

int stopMTA(int, char**) { return ServiceManager::stopServer(); }

int startIMAP(int, char**) { return restart_daemon(kCourier, "start"); }

int stopIMAP(int, char**) { return restart_daemon(kCourier, "stop"); }

int restartIMAP(int, char**) { return restart_daemon(kCourier, "restart"); }

int statusIMAP(int, char**) {
    print_status(restart_daemon(kCourier, "status"));
    return 0;
}

int enableSubmission(int, char**) {
    return switchSubmission([](ModuleManager& manager) {
        ServiceManager::addOrEnableModule(manager, SubmissionModule());
    });
}

int disableSubmission(int, char**) { return switchSubmission(&ServiceManager::disableSubmission); }

}  // namespace tavro::mail::postfix::boxwarden_commands
