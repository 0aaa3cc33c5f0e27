/*
 * The service commands read an optional, repeatable --mail-component option into a bit mask, where
 * no component means all of them. They pass that mask to the start, stop, restart or reload
 * operation, or print one status line per selected component. The other commands take no options
 * and call a fixed operation or the courier-imap daemon control. The static_assert holds the
 * option's bits equal to the bits the service manager reads, so the mask passes through unchanged.
 */
#include "cli/service_commands.h"

#include <exception>
#include <iostream>
#include <string>

#include "cli/command_options.h"
#include "cli/options.h"
#include "operations/services.h"
#include "panel/rc_script.h"
#include "postfix/services.h"

namespace tavro::mail::postfix::boxwarden_commands {

namespace {

// The daemon name handed to restart_daemon for the POP3/IMAP commands.
const char* const kCourier = "courier-imap";
constexpr OptionDecl<SelectedMailComponents> componentOption{
    "mail-component", "mail component name (mta|smtp|smtps|submission|pop3|imap|pop3s|imaps|all) (default all)"};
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
    // Occurrences accumulate, so "--mail-component=smtp --mail-component=imap" gives 2|32 = 34.
    // With no option the mask is 0 and becomes ALL (65535), which sets every bit.
    const unsigned mask = it == helper.vm.end() ? 0 : it->second.as<SelectedMailComponents>().mask();
    return mask == 0 ? SelectedMailComponents::ALL : mask;
}

// True for any of POP3, IMAP, POP3S and IMAPS, because the static_assert makes kComponentsCourier
// their union.
bool courierSelected(unsigned components) { return (components & kComponentsCourier) != 0; }

}  // namespace

int startService(int argc, char** argv) { return operations::startServices(parseComponents(argc, argv)); }

int stopService(int argc, char** argv) { return operations::stopServices(parseComponents(argc, argv)); }

int restartService(int argc, char** argv) { return operations::restartServices(parseComponents(argc, argv)); }

int reloadService(int argc, char** argv) { return operations::reloadServices(parseComponents(argc, argv)); }

int statusService(int argc, char** argv) {
    const unsigned components = parseComponents(argc, argv);
    if (components & SelectedMailComponents::MTA) {
        std::cout << "mta " << std::flush;
        print_status(ServiceManager::statusServer(0));
    }
    if (courierSelected(components)) {
        // One daemon set serves all four; ask once.
        const int courier = restart_daemon(kCourier, "status");
        // Rows print in this fixed order whatever the option order. For a mask of 34, the MTA bit
        // is clear and there is no SMTP row, so only "imap " and the courier status are printed.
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
    // The exit status is 0 whatever the printed statuses are.
    return 0;
}

int startSMTPD(int, char**) { return operations::startSmtpListeners(); }

// Restart runs the start operation only; no stop precedes it.
int restartSMTPD(int argc, char** argv) { return startSMTPD(argc, argv); }

int stopSMTPD(int, char**) { return operations::stopSmtpListeners(); }

int statusMTA(int, char**) {
    print_status(ServiceManager::statusServer(0));
    return 0;
}

int startMTA(int, char**) { return operations::startMta(); }

int stopMTA(int, char**) { return operations::stopMta(); }

// The daemon control's result is returned as the exit status.
int startIMAP(int, char**) { return restart_daemon(kCourier, "start"); }

int stopIMAP(int, char**) { return restart_daemon(kCourier, "stop"); }

int restartIMAP(int, char**) { return restart_daemon(kCourier, "restart"); }

// The status result is printed rather than returned, so this command always exits 0.
int statusIMAP(int, char**) {
    print_status(restart_daemon(kCourier, "status"));
    return 0;
}

int enableSubmission(int, char**) { return operations::enableSubmission(); }

int disableSubmission(int, char**) { return operations::disableSubmission(); }

}  // namespace tavro::mail::postfix::boxwarden_commands
