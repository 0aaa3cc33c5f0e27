#include "util/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "util/log.h"
#include "util/unique_fd.h"

using tavro::retryEintr;
using tavro::UniqueFd;

namespace {

// A growing, malloc'd output buffer; handed to the caller at the end.
struct OutputBuffer {
    char* data = nullptr;  // null until the first read
    size_t size = 0;       // bytes allocated
    size_t used = 0;       // bytes filled, always < size once allocated
    ~OutputBuffer() { free(data); }
    char* release() {
        char* p = data;
        data = nullptr;
        return p;
    }
};

constexpr const char* kDevNull = "/dev/null";
constexpr size_t kGrowStep = 4096;
constexpr size_t kMinFree = 2048;

// Reads once from fd into buf. Returns false when the pipe is finished (end
// of data or a read error), true when it may still deliver.
bool readInto(int fd, OutputBuffer& buf) {
    if (buf.size - buf.used <= kMinFree) {
        size_t newSize = buf.size > 2 * kGrowStep ? buf.size * 2 : buf.size + kGrowStep;
        char* grown = static_cast<char*>(realloc(buf.data, newSize));
        if (!grown) messlog2(1, 0, "Cannot allocate memory");
        buf.data = grown;
        buf.size = newSize;
    }
    ssize_t n = retryEintr([&] { return read(fd, buf.data + buf.used, buf.size - buf.used - 1); });
    if (n > 0) {
        buf.used += static_cast<size_t>(n);
        return true;
    }
    if (n == 0) return false;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    fprintf(stderr, "fork_exec*: read(pipe) failed: %s\n", strerror(errno));
    return false;
}

// After the child ended, takes what it left in the pipe without waiting for
// writers it may have passed the pipe to. A pipe holds at most its capacity,
// so a bounded number of reads is enough.
void drain(UniqueFd& fd, OutputBuffer& buf) {
    for (int i = 0; fd.get() >= 0 && i < 64; ++i) {
        size_t before = buf.used;
        if (!readInto(fd.get(), buf)) {
            fd.reset();
            return;
        }
        if (buf.used == before) return;  // EAGAIN: nothing more for now
    }
}

int exitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

// In the child: writes a message with plain write(2), which is safe after fork.
void childMessage(const char* a, const char* b, const char* c) {
    for (const char* part : {a, b, c}) {
        size_t len = strlen(part);
        while (len > 0) {
            ssize_t n = write(STDERR_FILENO, part, len);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            part += n;
            len -= static_cast<size_t>(n);
        }
    }
}

}  // namespace

int dup2_custom(int fd, int target) {
    if (fd == target) return target;
    if (fd == -1) {
        fd = retryEintr([] { return open(kDevNull, O_RDWR); });
        if (fd < 0) return -1;
        if (fd == target) return target;
    }
    int rc = retryEintr([&] { return dup2(fd, target); });
    int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

pid_t fork_execv_pipes(int in, int out, int err, const char* path, char* const argv[]) {
    pid_t pid = fork();
    if (pid < 0) messlog2(1, 0, "fork_execv_pipes: fork() failed");
    if (pid > 0) return pid;

    // Child. A source descriptor sitting on another target slot (say out is
    // 0) would be overwritten by an earlier dup2; move such ones up first.
    int fds[3] = {in, out, err};
    for (int i = 0; i < 3; ++i) {
        if (fds[i] == -1) {
            fds[i] = open(kDevNull, O_RDWR);
        } else if (fds[i] >= 0 && fds[i] < 3 && fds[i] != i) {
            fds[i] = fcntl(fds[i], F_DUPFD, 3);
        }
        if (fds[i] < 0) {
            childMessage("fork_execv: dup() failed: ", strerror(errno), "\n");
            _exit(255);
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (fds[i] == i) {
            // dup2 onto itself would keep close-on-exec; clear it instead.
            fcntl(i, F_SETFD, 0);
            continue;
        }
        if (retryEintr([&] { return dup2(fds[i], i); }) < 0) {
            childMessage("fork_execv: dup() failed: ", strerror(errno), "\n");
            _exit(255);
        }
    }
    if (close_range(3, ~0U, 0) != 0) {
        for (int fd = 3, top = getdtablesize(); fd < top; ++fd) close(fd);
    }
    execv(path, argv);
    int saved = errno;
    childMessage("fork_execv: execv(\"", path, "\") failed: ");
    childMessage(strerror(saved), "\n", "");
    _exit(255);
}

int fork_execv_getouterr(char** out, char** err, const char* path, char* const argv[]) {
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) < 0) messlog2(1, 0, "fork_execv_getouterr: pipe() failed");
    UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (pipe2(errPipe, O_CLOEXEC) < 0) messlog2(1, 0, "fork_execv_getouterr: pipe() failed");
    UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);
    for (int fd : {outRead.get(), errRead.get()}) {
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
            messlog2(1, 0, "fork_execv_getouterr: fcntl(O_NONBLOCK) failed");
    }

    pid_t pid = fork_execv_pipes(STDIN_FILENO, outWrite.get(), errWrite.get(), path, argv);
    outWrite.reset();
    errWrite.reset();

    OutputBuffer outBuf, errBuf;
    bool reaped = false;
    int status = 0;
    while (outRead.get() >= 0 || errRead.get() >= 0) {
        struct pollfd pfd[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
        int ready = poll(pfd, 2, 1000);
        if (ready > 0) {
            if (pfd[0].revents && !readInto(outRead.get(), outBuf)) outRead.reset();
            if (pfd[1].revents && !readInto(errRead.get(), errBuf)) errRead.reset();
            continue;
        }
        // Quiet for a second (or interrupted): has the program itself ended?
        // A daemon it started may hold the pipes open for ever.
        pid_t done = retryEintr([&] { return waitpid(pid, &status, WNOHANG); });
        if (done == pid || done < 0) {
            reaped = true;
            if (done < 0) status = -1;
            drain(outRead, outBuf);
            drain(errRead, errBuf);
            outRead.reset();
            errRead.reset();
        }
    }

    int result;
    if (reaped) {
        result = status == -1 ? -1 : exitCode(status);
    } else {
        pid_t done = retryEintr([&] { return waitpid(pid, &status, 0); });
        result = done == pid ? exitCode(status) : -1;
    }
    for (OutputBuffer* buf : {&outBuf, &errBuf})
        if (buf->data) buf->data[buf->used] = '\0';
    *out = outBuf.release();
    *err = errBuf.release();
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
    free(out);
    free(err);
    return result;
}
