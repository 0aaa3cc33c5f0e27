// Entry point: one command per run, inside the guard that turns an escaped
// exception into a "Fatal error: " line and a non-zero status.
#include "cli/dispatch.h"
#include "cli/entry.h"
#include "util/diag.h"
#include "util/system.h"

int main(int argc, char** argv) {
    // First of all: a run started with a standard descriptor closed would
    // otherwise give that number to the first file or pipe it opens.
    if (open_closed_standard_descriptors() != 0) return 1;
    // Below here nothing exits: a fatal message unwinds to run_guarded.
    tavro::diag::throwOnFatal();
    return run_guarded(argc, argv, do_main);
}
