/*
 * Forks one child with its standard descriptors prepared in the parent and wired in the child, and
 * carries failures from before exec back to the parent. The constructor turns each descriptor code
 * into child and parent ends, creates the close-on-exec control pipe, forks, and closes the
 * parent's copies of the child ends. In the child, execChild wires 0..2, applies the working
 * directory, descriptor closing, new session and hook, then execs; any exception is written to the
 * control pipe as tagged NUL-ended records before a fixed exit status. waitExec must come next: it
 * reads the pipe to end of file and rethrows a reported failure, and waitExit then reaps the
 * child.
 */
#include "process/launch.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "util/unique_fd.h"

namespace tavro::process {

namespace {

constexpr const char* kDevNull = "/dev/null";
constexpr const char* kDefaultChildError = "an error in child process";
// Read size for the control pipe; waitExec joins records that span several reads.
constexpr std::size_t kControlChunk = 1024;

// The control write end, known only inside a forked child before its exec.
int gChildControlFd = -1;

// Loops because write may take only part of the buffer; only EINTR is retried.
void writeAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n == -1) {
            if (errno == EINTR) continue;
            return;  // the parent learns of the failure from the exit status
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

// A child-side descriptor: where it comes from and whether we opened it.
struct ChildFd {
    // opened marks a descriptor created here, which the child closes once it is wired onto its
    // slot.
    int fd = -1;
    bool opened = false;
};

void openDevNull(FdOwner& child, int flags, const char* what) {
    // O_CLOEXEC keeps this descriptor out of any other child; wire clears the flag when it already
    // sits on its target.
    int fd = retryEintr([&] { return ::open(kDevNull, flags | O_CLOEXEC); });
    if (fd == -1) throw SystemError(what);
    child.seize(fd);
}

// Sets up one standard descriptor (stdin or stdout) in the parent.
void prepare(int code, bool forReading, FdOwner& child, FdOwner& parentEnd, const char* devnullWhat,
             const char* pipeWhat, const char* invalidWhat) {
    // Example: stdin FD_PIPE gives the child the read end and the parent the write end in
    // stdinEnd, while stdout FD_PIPE does the reverse. FD_INHERIT leaves both owners empty, so
    // nothing is wired and the child keeps the parent's descriptor.
    if (code == FD_DEVNULL) {
        openDevNull(child, forReading ? O_RDONLY : O_WRONLY, devnullWhat);
    } else if (code == FD_PIPE) {
        PipeOwner p;
        p.create(pipeWhat);
        if (forReading) {
            child.seize(p.readEnd.release());
            parentEnd.seize(p.writeEnd.release());
        } else {
            child.seize(p.writeEnd.release());
            parentEnd.seize(p.readEnd.release());
        }
    } else if (code >= 0) {
        // A real descriptor is only referred to, so the parent never closes it and the child does
        // not count it as opened.
        child.use(code);
    } else if (code != FD_INHERIT) {
        throw std::invalid_argument(invalidWhat);
    }
}

// A descriptor in 0..2 that must land on another standard slot is moved
// above 2 first, so wiring one slot never overwrites another's source.
void moveAboveStandard(ChildFd& c, int target) {
    // Example: stdout given as descriptor 0; wiring stdin onto 0 first would replace it, so it is
    // copied to 3 or above beforehand.
    if (c.fd < 0 || c.fd > 2 || c.fd == target) return;
    // The copy is close-on-exec and takes the lowest free number from 3 up; it survives exec only
    // through wire's dup2.
    int moved = ::fcntl(c.fd, F_DUPFD_CLOEXEC, 3);
    if (moved == -1) throw SystemError("fcntl");
    c.fd = moved;
    c.opened = true;  // the copy is ours to close
}

void wire(const ChildFd& c, int target, const char* what) {
    if (c.fd < 0) return;
    if (c.fd != target) {
        if (retryEintr([&] { return ::dup2(c.fd, target); }) == -1) throw SystemError(what);
        // The dup2 copy on the target stays open across exec, so an opened source is no longer
        // needed.
        if (c.opened) ::close(c.fd);
    } else if (c.opened) {
        // Opened close-on-exec and already in place: keep it across exec.
        if (::fcntl(c.fd, F_SETFD, 0) == -1) throw SystemError(what);
    }
}

void closeFrom3Except(int keep) {
    // close_range avoids a loop over a possibly huge descriptor limit; the
    // loop is the fallback for kernels without it.
    bool done = true;
    // Example with keep 7: close 3..6, then 8 and up. With keep 3 only 4 and up is closed, and
    // with keep below 3 the single range starts at 3.
    if (keep > 3 && ::close_range(3, static_cast<unsigned>(keep - 1), 0) == -1) done = false;
    if (done && ::close_range(static_cast<unsigned>(keep < 3 ? 3 : keep + 1), ~0U, 0) == -1)
        done = false;
    if (done) return;
    struct rlimit rl;
    // When getrlimit fails, 20 descriptors are assumed.
    long limit = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? static_cast<long>(rl.rlim_cur) : 20;
    for (long fd = 3; fd < limit; ++fd)
        if (fd != keep) ::close(static_cast<int>(fd));
}

// Everything the child needs after fork, gathered beforehand as plain values and pointers.
struct ChildPlan {
    const char* const* argv;
    const char* path;
    const char* cwd;
    const char* const* envp;
    bool closeFds;
    bool searchPath;
    bool newSession;
    const PreExecHook* preExec;
    ChildFd in, out, err;
    bool errLikeStdout;
};

void execChild(ProcessLaunch& self, ChildPlan& plan) {
    // Set before any step can throw, so runChild's reports reach the parent.
    gChildControlFd = self.controlPipe.writeEnd.get();
    self.controlPipe.readEnd.close();
    // Close-on-exec makes a successful exec close this end, and that end of file is how waitExec
    // learns the exec worked.
    if (::fcntl(gChildControlFd, F_SETFD, FD_CLOEXEC) == -1)
        throw SystemError("control pipe close-on-exec fcntl");
    // The child's memory copies of the parent-side ends are closed, so the child holds no end the
    // parent reads or writes.
    self.stdinEnd.close();
    self.stdoutEnd.close();
    self.stderrEnd.close();

    moveAboveStandard(plan.in, 0);
    moveAboveStandard(plan.out, 1);
    // With errLikeStdout stderr has no source of its own; it is copied from slot 1 after stdout is
    // wired.
    if (!plan.errLikeStdout) moveAboveStandard(plan.err, 2);
    wire(plan.in, 0, "stdin dup2");
    wire(plan.out, 1, "stdout dup2");
    if (plan.errLikeStdout) {
        // Stdout's source may already be closed; its copy sits on 1.
        if (plan.out.fd >= 0) wire(ChildFd{1, false}, 2, "stderr dup2");
    } else {
        wire(plan.err, 2, "stderr dup2");
    }

    if (plan.cwd && ::chdir(plan.cwd) == -1) throw SystemError("cwd chdir");
    if (plan.closeFds) {
        int saved = errno;
        // The control write end is spared so later failures can still be reported; errno is
        // restored because the closes may change it.
        closeFrom3Except(gChildControlFd);
        errno = saved;
    }
    if (plan.newSession && ::setsid() == -1) throw SystemError("setsid");
    // The hook runs last, with descriptors, directory and session already set up.
    if (plan.preExec && !plan.preExec->empty()) (*plan.preExec)();

    char* const* argv = const_cast<char* const*>(plan.argv);
    if (plan.envp) {
        ::execve(plan.path, argv, const_cast<char* const*>(plan.envp));
        // exec returns only on failure; the SystemError names which exec failed, and exec.cc turns
        // "execv" into exit 255.
        throw SystemError("execve");
    }
    if (plan.searchPath) {
        ::execvp(plan.path, argv);
        throw SystemError("execvp");
    }
    ::execv(plan.path, argv);
    throw SystemError("execv");
}

// The child must never unwind back into the parent's code after fork; every catch ends in _exit
// with a status from launch.h.
[[noreturn]] void runChild(ProcessLaunch& self, ChildPlan& plan) noexcept {
    try {
        execChild(self, plan);
    } catch (const SystemError& e) {
        throwSystemError(e);
    } catch (const std::runtime_error& e) {
        // std::runtime_error is caught before std::exception so its type name reaches the parent;
        // both leave with status 66.
        throwStdException("std::runtime_error", e.what(), kChildStdErrorStatus);
    } catch (const std::exception& e) {
        throwStdException("std::exception", e.what(), kChildStdErrorStatus);
    } catch (...) {
        throwStdException("std::runtime_error", "unknown error", kChildUnknownErrorStatus);
    }
    _exit(kChildUnknownErrorStatus);
}

// Compares exactly four characters, the length of each record tag.
bool startsWith(const std::string& s, const char* tag) { return s.compare(0, 4, tag) == 0; }

// The whole text as a decimal int; 22 (EINVAL) when it is not one.
int parseCode(const std::string& text) {
    // errno is cleared to detect ERANGE, and the caller's errno is restored afterwards.
    int saved = errno;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(begin, &end, 10);
    // Example: "13" gives 13; an empty text, "13x" or a value beyond int gives EINVAL.
    bool bad = end == begin || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX;
    errno = saved;
    return bad ? EINVAL : static_cast<int>(v);
}

}  // namespace

void writeRecord(const char* tag, const std::string& text) {
    if (gChildControlFd == -1) return;
    // Copies exactly four bytes of the tag; every tag in launch.h is four characters.
    std::string record(tag, 4);
    record += text.c_str();  // a NUL inside would end the record early
    record += '\0';
    writeAll(gChildControlFd, record.data(), record.size());
}

void writeException(const char* type, const std::string& message) {
    writeRecord(kRecordType, type);
    writeRecord(kRecordMessage, message);
}

void throwSystemError(const tavro::SystemError& e) {
    writeException("SystemError", e.message());
    if (gChildControlFd != -1) {
        // Room for the four-byte tag, an int's sign and digits, and the NUL.
        char buf[47];
        int n = std::snprintf(buf, sizeof buf, "%s%d", kRecordCode, e.code());
        // snprintf's count excludes the NUL, so +1 sends the terminator that ends the record.
        if (n > 0) writeAll(gChildControlFd, buf, static_cast<std::size_t>(n) + 1);  // with NUL
    }
    // _exit: the child must not run the parent's atexit work or flush its
    // copies of the parent's stdio buffers into the wired descriptors.
    _exit(kChildSystemErrorStatus);
}

void throwStdException(const char* type, const std::string& message, int status) {
    writeException(type, message);
    _exit(status);
}

ProcessLaunch::ProcessLaunch(const char* const* argv, const char* path, const char* cwd,
                             const char* const* envp, bool closeFds, bool searchPath,
                             bool newSession, const PreExecHook& preExec, int stdinFd,
                             int stdoutFd, int stderrFd) {
    // The child ends live only in the constructor: after fork the parent closes them, and if a
    // step before fork throws, their destructors close them.
    FdOwner childIn, childOut, childErr;
    prepare(stdinFd, true, childIn, stdinEnd, "stdin /dev/null open", "stdin pipe",
            "invalid FD for stdin");
    prepare(stdoutFd, false, childOut, stdoutEnd, "stdout /dev/null open", "stdout pipe",
            "invalid FD for stdout");
    // FD_LIKE_STDOUT skips prepare, so childErr and stderrEnd stay empty.
    bool errLikeStdout = stderrFd == FD_LIKE_STDOUT;
    if (!errLikeStdout)
        prepare(stderrFd, false, childErr, stderrEnd, "stderr /dev/null open", "stderr pipe",
                "invalid FD for stderr");

    // Created after the standard descriptors and close-on-exec, so exec itself closes the child's
    // write end.
    controlPipe.create("pipe");

    // Descriptor numbers and ownership flags are copied out; after fork the child sees the same
    // numbers.
    ChildPlan plan{argv,
                   path,
                   cwd,
                   envp,
                   closeFds,
                   searchPath,
                   newSession,
                   &preExec,
                   {childIn.get(), childIn.owned()},
                   {childOut.get(), childOut.owned()},
                   {childErr.get(), childErr.owned()},
                   errLikeStdout};

    pid = ::fork();
    if (pid == -1) throw SystemError("fork");
    // runChild never returns, so everything below runs only in the parent.
    if (pid == 0) runChild(*this, plan);

    // The parent's write end must go, or the read in waitExec would never see end of file.
    controlPipe.writeEnd.close();
    // Closing the parent's copies of the child ends lets a pipe reader here see end of file once
    // the child closes its end.
    childIn.close();
    childOut.close();
    childErr.close();
}

ProcessLaunch::~ProcessLaunch() noexcept(false) {
    // While unwinding, close failures are dropped and errno is kept, so the propagating exception
    // is not replaced.
    if (std::uncaught_exceptions() > 0) {
        int saved = errno;
        try {
            closeAll();
        } catch (...) {
        }
        errno = saved;
        return;
    }
    closeAll();
}

void ProcessLaunch::closeAll() {
    // Close everything, then report the first failure.
    std::exception_ptr first;
    // Each end is closed even after an earlier failure; only the first failure is kept.
    for (FdOwner* end : {&stdinEnd, &stdoutEnd, &stderrEnd, &controlPipe.writeEnd}) {
        try {
            end->close();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    try {
        controlPipe.readEnd.close();
    } catch (const SystemError& e) {
        // A read-end failure is renamed "pipe read-end close" and keeps its error code.
        if (!first) first = std::make_exception_ptr(SystemError("pipe read-end close", e.code()));
    }
    if (first) std::rethrow_exception(first);
}

void ProcessLaunch::waitExec() {
    std::vector<std::string> records;
    std::string partial;
    char buf[kControlChunk];
    int fd = controlPipe.readEnd.get();
    for (;;) {
        // Reads until end of file, which comes once the child's write end is closed, either by
        // exec or by its exit.
        ssize_t n = retryEintr([&] { return ::read(fd, buf, sizeof buf); });
        if (n == -1) throw SystemError("control pipe read");
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            // A NUL ends a record, and bytes are joined across reads, so a record split between
            // chunks stays whole.
            if (buf[i] == '\0') {
                records.push_back(partial);
                partial.clear();
            } else {
                partial += buf[i];
            }
        }
    }
    try {
        controlPipe.readEnd.close();
    } catch (const SystemError& e) {
        throw SystemError("pipe read-end close", e.code());
    }
    // A trailing record without its NUL is kept as well.
    if (!partial.empty()) records.push_back(partial);

    bool haveType = false;
    std::string type, message;
    int code = 0;
    for (const std::string& r : records) {
        // A later record with the same tag overwrites an earlier one; untagged text is only logged
        // to std::clog.
        if (startsWith(r, kRecordType)) {
            haveType = true;
            type = r.substr(4);
        } else if (startsWith(r, kRecordMessage)) {
            message = r.substr(4);
        } else if (startsWith(r, kRecordCode)) {
            code = parseCode(r.substr(4));
        } else {
            std::clog << "child output: " << r << std::endl;
        }
    }
    // Without a type record nothing is thrown; this is the return after a successful exec.
    if (!haveType) return;
    if (message.empty()) message = kDefaultChildError;
    if (type == "SystemError") throw SystemError(message, code);  // code 0: our errno
    if (type == "std::runtime_error") throw std::runtime_error(message);
    // Type names map back to exception kinds; an unknown type becomes std::bad_exception.
    if (type == "std::exception") throw std::exception();
    throw std::bad_exception();
}

int ProcessLaunch::waitExit(int options) {
    int status = 0;
    // EINTR is retried; the raw status is returned for the caller to decode with WIFEXITED and the
    // like.
    if (retryEintr([&] { return ::waitpid(pid, &status, options); }) == -1)
        throw SystemError(kWaitExitFailure);
    return status;
}

}  // namespace tavro::process
