// Running a helper program and collecting its standard output and standard
// error, with the C interface the handler store uses; it starts the child
// through the pipeline launcher like every other program this one runs.
#pragma once

// Runs path with argv (no PATH search), collects both output streams and,
// unless quiet, reports a non-zero result as a warning with the program's
// standard error. Returns the result of fork_execv_getouterr.
int fork_execv_log(const char* path, char* const argv[], int quiet);
// Runs path with argv, standard input inherited, every other descriptor
// closed, its standard output and standard error each into a pipe; stores
// malloc'd NUL-terminated copies in *out and *err. Returns the exit code
// 0-255, or -1 when the child died by a signal. A program that cannot be
// executed reads as exit 255 with "fork_execv: execv("PATH") failed: ..." on
// its standard error. Returns once the child itself has ended, even if a
// daemon it started still holds the pipes open.
int fork_execv_getouterr(char** out, char** err, const char* path, char* const argv[]);
