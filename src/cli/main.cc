// Entry point: one command per run, inside the guard that turns an escaped
// exception into a "Fatal error: " line and a non-zero status.
#include "cli/dispatch.h"
#include "cli/entry.h"

int main(int argc, char** argv) { return run_guarded(argc, argv, do_main); }
