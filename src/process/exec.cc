/*
 * Gives the C interface for running a helper program. fork_execv_getouterr builds
 * ProcessParameters from argv, runs them through a Pipe, collects standard output and standard
 * error each into a string, and hands back malloc'd copies. fork_execv_log runs it the same way
 * and reports a non-zero result.
 */
#include "process/exec.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "process/pipe.h"
#include "util/errors.h"
#include "util/log.h"

namespace {

char* copyOut(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) messlog2(1, 0, "Cannot allocate memory");
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

int fork_execv_getouterr(char** out, char** err, const char* path, char* const argv[]) {
    using namespace tavro::process;
    std::string output;
    std::string errors;
    ProcessParameters program(argv[0]);
    // argv[0] goes to the ProcessParameters constructor; this loop copies the remaining arguments
    // up to the null terminator.
    for (char* const* arg = argv + 1; *arg; ++arg) program.args.push_back(*arg);
    program.executable = path;
    program.closeFds = true;
    program.stderrChannel = OutputChannel(FD_PIPE, makeStringReceiver(errors));
    Pipe pipe(program);
    pipe.stdoutChannel = OutputChannel(FD_PIPE, makeStringReceiver(output));
    int result;
    try {
        const int status = pipe.run();
        // A child killed by a signal has no exit code, so it reads as -1.
        result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } catch (const tavro::SystemError& e) {
        // Only a failed execv becomes exit 255 with a message; any other SystemError reaches the
        // caller unchanged.
        if (e.message() != "execv") throw;
        errors = std::string("fork_execv: execv(\"") + path + "\") failed: " + std::strerror(e.code()) + "\n";
        result = 255;
    }
    *out = copyOut(output);
    *err = copyOut(errors);
    return result;
}

int fork_execv_log(const char* path, char* const argv[], int quiet) {
    char* out = nullptr;
    char* err = nullptr;
    int result = fork_execv_getouterr(&out, &err, path, argv);
    if (result != 0 && !quiet) {
        if (out && *out) {
            fputs(out, stderr);
            fflush(stderr);
        }
        // The program's status is the failure; errno holds nothing about it.
        if (err)
            messlog_plain(0, "%s execution failed:\n%s", path, err);
        else
            messlog_plain(0, "%s execution failed (no output)", path);
    }
    // Both strings come from malloc in copyOut, so free releases them.
    free(out);
    free(err);
    return result;
}
