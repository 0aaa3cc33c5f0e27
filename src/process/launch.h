// One forked child with wired standard descriptors. Whatever fails in the
// child up to and including exec travels back over a close-on-exec control
// pipe and is re-thrown by waitExec as the same kind of exception.
#pragma once

#include <boost/function.hpp>
#include <exception>
#include <string>

#include "process/fd.h"
#include "util/errors.h"

namespace tavro::process {

// Descriptor codes for a child's standard descriptors; 0 or more is a real
// descriptor, used as given and never closed here.
constexpr int FD_UNSET = -1;        // not configured (a Pipe makes it FD_INHERIT)
constexpr int FD_INHERIT = -2;      // the child keeps the parent's descriptor
constexpr int FD_DEVNULL = -3;      // "/dev/null"
constexpr int FD_PIPE = -4;         // a pipe; the parent keeps the other end
constexpr int FD_LIKE_STDOUT = -5;  // stderr only: whatever stdout was given

typedef boost::function<void()> PreExecHook;

// Exit statuses of a child that failed before exec.
constexpr int kChildSystemErrorStatus = 67;
constexpr int kChildStdErrorStatus = 66;
constexpr int kChildUnknownErrorStatus = 65;

// Record tags of the child error channel; each record is tag, text, NUL.
constexpr const char* kRecordType = "ET: ";
constexpr const char* kRecordMessage = "EM: ";
constexpr const char* kRecordCode = "EC: ";

// The SystemError message of a failed waitExit.
constexpr const char* kWaitExitFailure = "unable to wait for child process exit";

class ProcessLaunch {
public:
    // Forks and returns in the parent without waiting for the exec. argv and
    // envp are null-terminated; a null envp inherits the environment. With
    // envp execve(path) is used, else execvp(path) when searchPath, else
    // execv(path). The three codes are FD_* values or real descriptors.
    ProcessLaunch(const char* const* argv, const char* path, const char* cwd,
                  const char* const* envp, bool closeFds, bool searchPath, bool newSession,
                  const PreExecHook& preExec, int stdinFd, int stdoutFd, int stderrFd);
    // Closes what is still owned; neither waits for nor signals the child.
    ~ProcessLaunch() noexcept(false);
    ProcessLaunch(const ProcessLaunch&) = delete;
    ProcessLaunch& operator=(const ProcessLaunch&) = delete;

    // Reads the control pipe to its end: returns once the exec succeeded,
    // throws the child's failure otherwise. Call once, right after creation.
    void waitExec();
    // waitpid for the child with options (WUNTRACED: a stop also returns);
    // returns the raw wait status.
    int waitExit(int options = 0);
    // Closes every descriptor still owned, throwing on a failed close (the
    // destructor does the same but is quiet while unwinding).
    void closeAll();

    int pid = -1;
    FdOwner stdinEnd;   // write end of the child's stdin pipe
    FdOwner stdoutEnd;  // read end of the child's stdout pipe
    FdOwner stderrEnd;  // read end of the child's stderr pipe
    PipeOwner controlPipe;
};

// Child side of the error channel. They write to the control descriptor of
// the child they run in and do nothing elsewhere (no control descriptor).
// Writes one raw record: a 4-byte tag, the text, NUL.
void writeRecord(const char* tag, const std::string& text);
// Writes the type and message records.
void writeException(const char* type, const std::string& message);
// Report e (type, message, error number) and leave with status 67.
[[noreturn]] void throwSystemError(const tavro::SystemError& e);
// Report a standard exception of the given type name and leave with status.
[[noreturn]] void throwStdException(const char* type, const std::string& message, int status);

}  // namespace tavro::process
