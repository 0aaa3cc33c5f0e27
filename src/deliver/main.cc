// boxwarden-deliver SENDER RECIPIENT: the local delivery step Postfix's
// pipe(8) runs for one recipient, message on standard input. pipe(8) reads
// an enhanced status code only at the very start of the output, so the
// status line comes first, then what the commands printed, then any
// diagnostic the delivery's own code wrote, held back until then.
#include <fcntl.h>
#include <sys/mman.h>
#include <sysexits.h>
#include <unistd.h>

#include <string>

#include "deliver/local_delivery.h"
#include "util/unique_fd.h"

namespace {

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
int exitStatus(boxwarden::deliver::Result::Kind kind) {
    switch (kind) {
    case boxwarden::deliver::Result::Kind::Delivered: return EX_OK;
    case boxwarden::deliver::Result::Kind::Permanent: return EX_UNAVAILABLE;
    case boxwarden::deliver::Result::Kind::Temporary: break;
    }
    return EX_TEMPFAIL;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        writeOut(2, "4.3.5 usage: boxwarden-deliver SENDER RECIPIENT\n");
        return EX_TEMPFAIL;
    }
    // Commands get output pipes of their own; only the delivery's own
    // diagnostics (a few lines at most) land in the held file.
    tavro::UniqueFd report(::fcntl(2, F_DUPFD_CLOEXEC, 3));
    tavro::UniqueFd held(::memfd_create("diagnostics", MFD_CLOEXEC));
    if (!report || !held || ::dup2(held.get(), 1) < 0 || ::dup2(held.get(), 2) < 0) {
        writeOut(2, "4.3.0 cannot set up the output\n");
        return EX_TEMPFAIL;
    }
    const boxwarden::deliver::Result result = boxwarden::deliver::deliver({argv[1], argv[2]}, 0);
    std::string diagnostics(kMaxDiagnostics, '\0');
    const ssize_t n = ::pread(held.get(), &diagnostics[0], diagnostics.size(), 0);
    diagnostics.resize(n > 0 ? static_cast<std::size_t>(n) : 0);

    const std::string status = result.code.empty() ? std::string() : result.code + " " + result.reason;
    const std::string rest = result.output + diagnostics;
    // pipe(8) turns line breaks into blanks; none trails a lone status line.
    writeOut(report.get(), status.empty() ? rest : rest.empty() ? status : status + "\n" + rest);
    return exitStatus(result.kind);
}
