// The exception guard around a run: whatever escapes the command becomes a
// "Fatal error: " line on the error stream and status 1, or status 2 for a
// thrown object that is not a std::exception. A fatal message of a lower
// layer (tavro::diag::FatalExit, printed already) ends it with its status.
#pragma once

// Runs body(argc, argv) and returns its result, or the status of what escaped.
int run_guarded(int argc, char** argv, int (*body)(int, char**));
