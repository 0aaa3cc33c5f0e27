// boxwarden-spf: the SPF policy service Postfix's spawn(8) runs for one
// connection from smtpd, the connection on standard input and output. It
// answers requests until smtpd hangs up; a peer that breaks the protocol is
// logged and dropped.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "spf/policy_request.h"
#include "spf/policy_service.h"
#include "spf/spf_checker.h"
#include "util/unique_fd.h"

namespace {

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = tavro::retryEintr([&] { return ::write(fd, text.data() + done, text.size() - done); });
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void logLine(int priority, const std::string& line) { syslog(priority, "%s", line.c_str()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const std::string usage = "usage: boxwarden-spf (run by Postfix's spawn(8); see boxwarden-spf(8))\n";
        writeAll(2, usage);
        return 64;
    }
    // spawn(8) never runs a command as root; a root run is a mistake, and
    // this process reads what DNS sends.
    if (::geteuid() == 0) {
        writeAll(2, "boxwarden-spf: refusing to run as root (spawn(8) runs it as boxwarden-spf)\n");
        return 1;
    }
    openlog("boxwarden-spf", LOG_PID, LOG_MAIL);
    // Under spawn(8) standard error is the connection too: nothing may
    // write there but the answers.
    tavro::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null) ::dup2(null.get(), 2);
    boxwarden::spf::routeLibraryMessages();

    boxwarden::spf::PolicyService service(logLine);
    boxwarden::spf::RequestReader reader;
    char buffer[4096];
    for (;;) {
        const ssize_t n = tavro::retryEintr([&] { return ::read(0, buffer, sizeof buffer); });
        if (n <= 0) return 0;
        auto state = reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        while (state == boxwarden::spf::RequestReader::State::Complete) {
            const std::string action = service.answer(reader.take());
            if (!writeAll(1, boxwarden::spf::formatResponse(action))) return 0;
            state = reader.next();
        }
        if (state == boxwarden::spf::RequestReader::State::Error) {
            syslog(LOG_WARNING, "dropping the connection: %s", reader.error().c_str());
            return 0;
        }
    }
}
