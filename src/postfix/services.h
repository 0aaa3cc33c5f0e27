// Control of the Postfix side of the mail services: the MTA through its init
// script "/etc/init.d/postfix" (run with LANG=C) and its state read from the
// pid file and the process table; the smtp, smtps and submission listeners
// as master.cf entries switched through the module manager.
// The init script's runs return its exit status (255 when it did not exit);
// a failure to start it throws.
#pragma once

#include <functional>
#include <string>

#include "postfix/master_cf.h"
#include "postfix/postfix_tools.h"

namespace tavro::mail::postfix {

// The master.cf entries of the three SMTP listeners.
struct SmtpdModule : ModuleInfo {
    SmtpdModule();
};
struct SmtpsdModule : SmtpdModule {
    SmtpsdModule();
};
struct SubmissionModule : ModuleInfo {
    SubmissionModule();
};

// Mail component bits as the service commands select them.
inline constexpr unsigned kComponentMta = 1;
inline constexpr unsigned kComponentSmtp = 2;
inline constexpr unsigned kComponentSmtps = 4;
inline constexpr unsigned kComponentSubmission = 8;
inline constexpr unsigned kComponentsSmtpListeners = 2 | 4 | 8;
inline constexpr unsigned kComponentsCourier = 16 | 32 | 64 | 128;  // one Courier-IMAP serves all

class ServiceManager {
public:
    // 0 when Postfix runs (master.pid names a process with a "qmgr" child),
    // 1 when not; checks now and then once a second up to wait more times.
    static int statusServer(unsigned wait);
    // Runs the init script with action and waits: its exit code, or 255 when
    // it did not exit normally. Launch failures throw.
    static int rcCommand(const std::string& action);
    static int reloadServer();
    // restart; then waits up to five seconds for Postfix to run.
    static int restartServer();
    // 0 at once when Postfix runs; else start and wait up to five seconds.
    static int startServer();
    // 0 at once when Postfix does not run; else stop.
    static int stopServer();

    // Enables the entry (name, type) of info wherever it is, or adds info.
    static void addOrEnableModule(ModuleManager& manager, const ModuleInfo& info);
    static void disableSubmission(ModuleManager& manager);

    // The panel's "message_submission" setting, asked only when the
    // submission listener is selected.
    using SubmissionSetting = std::function<bool()>;
    // Switch the selected listeners (bits 2, 4, 8 of components) on or off in
    // master.cf; submission follows submissionWanted. True when master.cf was
    // rewritten while Postfix runs, so the caller must reload it (a stopped
    // Postfix reads master.cf on start).
    static bool checkEnablePostfixModules(unsigned components, const SubmissionSetting& submissionWanted);
    static bool checkDisablePostfixModules(unsigned components, const SubmissionSetting& submissionWanted);
};

}  // namespace tavro::mail::postfix
