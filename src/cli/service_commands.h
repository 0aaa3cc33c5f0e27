// Mail service control commands: start, stop, restart, reload and report the
// MTA, its SMTP listeners and the Courier-IMAP daemons, and the legacy words
// that do one of these for one component.
#pragma once

namespace tavro::mail::postfix::boxwarden_commands {

class ProgramOptionsHelper;

int startService(int argc, char** argv);
int stopService(int argc, char** argv);
int restartService(int argc, char** argv);
int reloadService(int argc, char** argv);
int statusService(int argc, char** argv);

int startSMTPD(int argc, char** argv);
int stopSMTPD(int argc, char** argv);
int restartSMTPD(int argc, char** argv);
int statusMTA(int argc, char** argv);
int startMTA(int argc, char** argv);
int stopMTA(int argc, char** argv);
int startIMAP(int argc, char** argv);
int stopIMAP(int argc, char** argv);
int restartIMAP(int argc, char** argv);
int statusIMAP(int argc, char** argv);
int enableSubmission(int argc, char** argv);
int disableSubmission(int argc, char** argv);

// The one option of --start-service, --stop-service, --restart-service,
// --reload-service and --status-service, for the command table.
void serviceOptions(ProgramOptionsHelper& helper);
}  // namespace tavro::mail::postfix::boxwarden_commands
