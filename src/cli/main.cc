// Entry point: one command per run, inside the guard that turns an escaped
// exception into a "Fatal error: " line and a non-zero status; the audit line
// is sent when the run ends.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>

#include "cli/audit.h"
#include "cli/dispatch.h"
#include "cli/env_password.h"
#include "util/diag.h"
#include "util/system.h"

namespace {

struct Run {
    int argc;
    char** argv;
    pid_t pid;  // a forked child that calls exit() sends no line
    std::chrono::steady_clock::time_point started;
};
Run run;

// Called with the status of every end of the run: main's return, and the
// exit() of an option error or a fatal message deep inside a command.
void endOfRun(int status, void*) {
    if (getpid() != run.pid || run.argc < 2) return;
    tavro::mail::postfix::boxwarden_commands::auditRun(run.argc - 1, run.argv + 1, status & 0xFF,
                                                       std::chrono::steady_clock::now() - run.started);
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: a run started with a standard descriptor closed would
    // otherwise give that number to the first file or pipe it opens.
    if (open_closed_standard_descriptors() != 0) return 1;
    // Both password variables leave the environment before anything can
    // start a child, whichever of them the command reads.
    tavro::mail::postfix::boxwarden_commands::take_env_passwords();
    run = Run{argc, argv, getpid(), std::chrono::steady_clock::now()};
    on_exit(endOfRun, nullptr);
    // Below here nothing exits: a fatal message unwinds to run_guarded.
    tavro::diag::throwOnFatal();
    return run_guarded(argc, argv, do_main);
}
