// Running a helper program with plain fork/exec and collecting its standard
// output and standard error (used by the handler store). Process launching
// for postmap, postconf and service scripts lives in src/process instead.
#pragma once

#include <sys/types.h>

// Runs path with argv (no PATH search), collects both output streams and,
// unless quiet, reports a non-zero result as a warning with the program's
// standard error. Returns the result of fork_execv_getouterr.
int fork_execv_log(const char* path, char* const argv[], int quiet);
// Runs path with argv, its standard output and standard error each into a
// pipe; stores malloc'd NUL-terminated copies in *out and *err (a stream
// never read stays null). Returns the exit code 0-255, or -1 when the child
// died by a signal or could not be waited for. Returns once the child itself
// has ended, even if a daemon it started still holds the pipes open.
int fork_execv_getouterr(char** out, char** err, const char* path, char* const argv[]);
// Forks; the child gets in/out/err as descriptors 0/1/2 (-1 means
// /dev/null), closes every other descriptor and executes path with argv
// (inherited environment). A failed redirection or exec exits the child with
// 255. Returns the child's pid; a failed fork ends the program.
pid_t fork_execv_pipes(int in, int out, int err, const char* path, char* const argv[]);
// Moves fd onto target (fd -1: /dev/null) and closes fd; nothing when they
// are equal. Returns the result of dup2.
int dup2_custom(int fd, int target);
