// Scanning the process table through /proc: one record per readable process,
// filled as far as the caller asks, handed to a callback.
// Returns -1 when /proc cannot be read; a process that vanishes is skipped.
#pragma once

#include <sys/types.h>

#include <cstdint>

// What to read for each process (bits of the request).
enum ProcessInfoBits {
    PROCINFO_NAME = 1,   // name and ppid from /proc/<pid>/stat
    PROCINFO_PPID = 2,   // the same
    PROCINFO_EXE = 4,    // exe link
    PROCINFO_ARGV = 8,   // cmdline
    PROCINFO_UIDS = 16,  // ids from /proc/<pid>/status
    PROCINFO_GIDS = 32   // the same
};

// One process. Fields not requested hold no meaningful value; the strings
// belong to the scan and are valid only during the callback.
struct process_info_t {
    int32_t pid;
    int32_t ppid;
    int32_t uid;   // real
    int32_t gid;   // real
    int32_t euid;
    int32_t egid;
    int32_t suid;  // saved
    int32_t sgid;  // saved
    char* name;    // command name from stat, without parentheses
    char** argv;   // null-terminated command line
    char* exe;     // target of the exe link
};

// Returns 1 to go on, less than 1 to stop the scan.
typedef int (*process_callback_t)(process_info_t* info, void* context);

// Calls callback for every readable process until it returns below 1.
// Returns the last callback result (1 when exhausted or nothing was read), or
// -1 when /proc cannot be opened.
int iterateProcesses(int bits, process_callback_t callback, void* context);
// The pid of the first process whose executable is exactly path, or -1.
pid_t findProcessByPath(const char* path);
