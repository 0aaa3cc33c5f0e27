// boxwarden-deliver, the local delivery step, with two front ends over the
// one delivery function:
//   boxwarden-deliver SENDER RECIPIENT  as pipe(8) runs it, one recipient,
//     the message on standard input. pipe(8) reads an enhanced status code
//     only at the very start of the output, so the status line comes first,
//     then what the commands printed, then any diagnostic the delivery's own
//     code wrote, held back until then.
//   boxwarden-deliver --lmtp  as spawn(8) runs it, an LMTP server reading
//     standard input and replying on standard output (both the client's
//     connection); diagnostics go to the mail log only, since standard error
//     is that connection too.
#include <fcntl.h>
#include <sys/mman.h>
#include <sysexits.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "deliver/lmtp_server.h"
#include "deliver/local_delivery.h"
#include "util/unique_fd.h"

namespace {

namespace dl = boxwarden::deliver;

// As much of the held-back diagnostics as is reported.
constexpr std::size_t kMaxDiagnostics = 1000;

void writeOut(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = tavro::retryEintr([&] { return ::write(fd, text.data() + done, text.size() - done); });
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// pipe(8)'s exit statuses: 0, EX_TEMPFAIL keeps the message queued, any
// other sysexits code bounces it.
int exitStatus(dl::Result::Kind kind) {
    switch (kind) {
    case dl::Result::Kind::Delivered: return EX_OK;
    case dl::Result::Kind::Permanent: return EX_UNAVAILABLE;
    case dl::Result::Kind::Temporary: break;
    }
    return EX_TEMPFAIL;
}

// Points standard output and error at a file of their own, so only the
// delivery's own diagnostics (a few lines at most) land there; commands get
// output pipes of their own.
tavro::UniqueFd holdDiagnostics() {
    tavro::UniqueFd held(::memfd_create("diagnostics", MFD_CLOEXEC));
    if (!held || ::dup2(held.get(), 1) < 0 || ::dup2(held.get(), 2) < 0) return {};
    return held;
}

// What the held file has gathered (up to kMaxDiagnostics), emptied for the next delivery.
std::string takeDiagnostics(int held) {
    std::string diagnostics(kMaxDiagnostics, '\0');
    const ssize_t n = ::pread(held, &diagnostics[0], diagnostics.size(), 0);
    diagnostics.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (::ftruncate(held, 0) == 0) ::lseek(held, 0, SEEK_SET);
    return diagnostics;
}

int pipeFrontEnd(const char* sender, const char* recipient) {
    tavro::UniqueFd report(::fcntl(2, F_DUPFD_CLOEXEC, 3));
    tavro::UniqueFd held;
    if (report) held = holdDiagnostics();
    if (!held) {
        writeOut(2, "4.3.0 cannot set up the output\n");
        return EX_TEMPFAIL;
    }
    const dl::Result result = dl::deliver({sender, recipient}, 0);
    const std::string diagnostics = takeDiagnostics(held.get());
    const std::string status = result.code.empty() ? std::string() : result.code + " " + result.reason;
    const std::string rest = result.output + diagnostics;
    // pipe(8) turns line breaks into blanks; none trails a lone status line.
    writeOut(report.get(), status.empty() ? rest : rest.empty() ? status : status + "\n" + rest);
    return exitStatus(result.kind);
}

int lmtpFrontEnd() {
    ::openlog("boxwarden-deliver", LOG_PID, LOG_MAIL);
    // Under spawn(8) both are the client's connection.
    tavro::UniqueFd in(::fcntl(0, F_DUPFD_CLOEXEC, 3));
    tavro::UniqueFd out(::fcntl(1, F_DUPFD_CLOEXEC, 3));
    tavro::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    tavro::UniqueFd held;
    if (in && out && null && ::dup2(null.get(), 0) == 0) held = holdDiagnostics();
    if (!held) {
        ::syslog(LOG_ERR, "cannot set up the connection's descriptors: %m");
        return EX_TEMPFAIL;
    }
    if (::geteuid() == 0) {
        ::syslog(LOG_ERR, "%s", dl::kRefuseRoot);
        writeOut(out.get(), std::string("421 4.3.0 ") + dl::kRefuseRoot + "\r\n");
        return EX_TEMPFAIL;
    }
    dl::LmtpOptions options;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') options.hostname = host;
    options.log = [](const std::string& text) { ::syslog(LOG_WARNING, "%s", text.c_str()); };
    options.deliver = [&held, &options](const dl::Envelope& envelope, int messageFd) {
        const dl::Result result = dl::deliver(envelope, messageFd);
        const std::string diagnostics = takeDiagnostics(held.get());
        if (!diagnostics.empty()) options.log("to " + envelope.recipient + ": " + diagnostics);
        return result;
    };
    dl::serveLmtp(in.get(), out.get(), options);
    return EX_OK;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--lmtp") return lmtpFrontEnd();
    if (argc != 3) {
        writeOut(2, "4.3.5 usage: boxwarden-deliver SENDER RECIPIENT\n");
        return EX_TEMPFAIL;
    }
    return pipeFrontEnd(argv[1], argv[2]);
}
