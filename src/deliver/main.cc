// boxwarden-deliver SENDER RECIPIENT: the local delivery step Postfix's
// pipe(8) runs for one recipient, message on standard input. pipe(8) reads
// an enhanced status code only at the very start of the output, so
// everything the run and its commands print is held back and follows the
// status line.
#include <fcntl.h>
#include <sys/mman.h>
#include <sysexits.h>
#include <unistd.h>

#include <string>

#include "deliver/local_delivery.h"
#include "util/unique_fd.h"

namespace {

// As much of the held-back output as pipe(8) would keep anyway.
constexpr std::size_t kMaxReportedOutput = 2000;

void writeOut(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = tavro::retryEintr([&] { return ::write(fd, text.data() + done, text.size() - done); });
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        writeOut(2, "4.3.5 usage: boxwarden-deliver SENDER RECIPIENT\n");
        return EX_TEMPFAIL;
    }
    // Close-on-exec: a command that leaves a process behind must not keep
    // pipe(8) waiting on its output.
    tavro::UniqueFd report(::fcntl(2, F_DUPFD_CLOEXEC, 3));
    tavro::UniqueFd held(::memfd_create("output", MFD_CLOEXEC));
    if (!report || !held || ::dup2(held.get(), 1) < 0 || ::dup2(held.get(), 2) < 0) {
        writeOut(2, "4.3.0 cannot set up the output\n");
        return EX_TEMPFAIL;
    }
    const boxwarden::deliver::Outcome outcome = boxwarden::deliver::deliver(argv[1], argv[2], 0);

    std::string output(kMaxReportedOutput, '\0');
    const ssize_t n = ::pread(held.get(), &output[0], output.size(), 0);
    output.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    // pipe(8) turns line breaks into blanks; none trails a lone status line.
    writeOut(report.get(), outcome.status.empty() ? output
                           : output.empty()       ? outcome.status
                                                  : outcome.status + "\n" + output);
    return outcome.exitStatus;
}
