// Runs a piece of the program in a forked child with standard output and
// standard error captured separately, for code that prints and may end the
// process with exit (usage texts, option errors, messlog2, the run guard).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "support/sandbox_env.h"

namespace boxwarden::test {

namespace detail {

inline int captureFile() {
    char path[] = "/tmp/bw-capture-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp");
    unlink(path);
    return fd;
}

inline std::string readAll(int fd) {
    std::string text;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (;;) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buf, static_cast<size_t>(got));
    }
    close(fd);
    return text;
}

}  // namespace detail

// The child ends with exit(body()), so static destructors and buffered
// streams behave as at the end of a real run.
inline RunResult runInChild(const std::function<int()>& body) {
    int out = detail::captureFile();
    int err = detail::captureFile();
    // Nothing the test binary buffered may leak into the child's capture.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        if (dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
        close(out);
        close(err);
        int status = 125;
        try {
            status = body();
        } catch (...) {
            _exit(124);
        }
        std::exit(status);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    RunResult r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = detail::readAll(out);
    r.err = detail::readAll(err);
    return r;
}

}  // namespace boxwarden::test
