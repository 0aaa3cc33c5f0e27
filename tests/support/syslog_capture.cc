/*
 * Runs the built boxwarden binary in a mount namespace of its own whose /dev is a private tmpfs,
 * and collects what it logs to /dev/log on a nonblocking datagram socket. The constructor binds
 * that socket at a fixed path under /run and lets any user write to it. run wraps each call in
 * unshare and an inline shell script that builds the private /dev and, when asked, bind-mounts the
 * socket over /dev/log. take then drains the datagrams queued since the last drain. The socket
 * must be bound before run is called with syslog on, because the script mounts its path.
 */
#include "support/syslog_capture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace boxwarden::test {

namespace {

const char kDir[] = "/run/boxwarden-syslog";
const char kSocket[] = "/run/boxwarden-syslog/log";

// Runs "$@" with a private /dev: the host's /dev stays reachable under
// /run/boxwarden-syslog/host-dev for the few nodes bound in, and /dev/log is
// the capture socket when $BW_SYSLOG is 1.
const char kPrivateDev[] =
    "set -e\n"
    "mkdir -p /run/boxwarden-syslog/host-dev\n"
    "mount --bind /dev /run/boxwarden-syslog/host-dev\n"
    "mount -t tmpfs -o mode=0755 boxwarden-dev /dev\n"
    "for node in null zero full random urandom; do\n"
    "  : > /dev/$node; mount --bind /run/boxwarden-syslog/host-dev/$node /dev/$node\n"
    "done\n"
    "ln -s /proc/self/fd /dev/fd\n"
    "if [ \"$BW_SYSLOG\" = 1 ]; then : > /dev/log; mount --bind /run/boxwarden-syslog/log /dev/log; fi\n"
    "unset BW_SYSLOG\n"
    "exec \"$@\"\n";

}  // namespace

SyslogCapture::SyslogCapture() {
    if (!inSandbox()) throw std::runtime_error("SyslogCapture outside the sandbox");
    // The result is ignored, so a directory left by an earlier capture is reused.
    mkdir(kDir, 0755);
    // Removes a socket left at the path by an earlier capture, since bind fails when the path
    // already exists.
    unlink(kSocket);
    // Nonblocking, so take's recv loop ends once the queue is empty instead of waiting for more.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, kSocket);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error(std::string("syslog socket: ") + std::strerror(errno));
    // Lets processes of any user send to the socket, since sending to a Unix socket path needs
    // write permission on it.
    chmod(kSocket, 0666);
}

SyslogCapture::~SyslogCapture() {
    if (fd_ >= 0) close(fd_);
    // Removing the path lets the next capture bind there again.
    unlink(kSocket);
}

RunResult SyslogCapture::run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                             bool withSyslog) const {
    // Private propagation keeps the script's mounts, including the tmpfs over /dev, out of the
    // host's namespace. The "sh" after the script becomes $0, so BOXWARDEN_BIN and args become
    // "$@" for the final exec.
    std::vector<std::string> full{"/usr/bin/unshare", "--mount", "--propagation", "private",
                                  "/bin/sh",          "-c",      kPrivateDev,     "sh",
                                  BOXWARDEN_BIN};
    full.insert(full.end(), args.begin(), args.end());
    std::map<std::string, std::string> withFlag = env;
    // The script reads this flag to decide on /dev/log and unsets it before exec, so the binary
    // never sees it.
    withFlag["BW_SYSLOG"] = withSyslog ? "1" : "0";
    return runProgram(full, withFlag);
}

std::vector<std::string> SyslogCapture::take() {
    std::vector<std::string> lines;
    char buffer[65536];
    for (;;) {
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        // With SOCK_NONBLOCK an empty queue makes recv fail with EAGAIN, which ends the loop; any
        // other error ends it the same way.
        if (n < 0) break;
        lines.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return lines;
}

}  // namespace boxwarden::test
