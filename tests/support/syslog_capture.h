// A stand-in for the syslog daemon, inside the sandbox: a datagram socket
// that a run's /dev/log is bound to. Each run gets a private /dev (a tmpfs
// with the host's null, zero, full, random and urandom bound in) in a mount
// namespace of its own, so nothing is created in the host's /dev.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/sandbox_env.h"

namespace boxwarden::test {

class SyslogCapture {
public:
    SyslogCapture();  // binds the socket; only inside the sandbox
    ~SyslogCapture();
    SyslogCapture(const SyslogCapture&) = delete;
    SyslogCapture& operator=(const SyslogCapture&) = delete;

    // Runs boxwarden as runBoxwarden does, with /dev/log bound to the socket
    // when withSyslog, and with no /dev/log at all otherwise.
    RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                  bool withSyslog) const;

    // The datagrams received since the last call, as the C library sent them
    // ("<priority>timestamp ident[pid]: text").
    std::vector<std::string> take();

private:
    int fd_ = -1;
};

}  // namespace boxwarden::test
