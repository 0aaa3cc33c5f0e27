// boxwarden-deliver SENDER RECIPIENT: the local delivery step Postfix's
// pipe(8) runs for one recipient, message on standard input. pipe(8) reads
// an enhanced status code only at the very start of the output, so the
// status line comes first and what the commands printed follows it.
#include <sysexits.h>
#include <unistd.h>

#include <string>

#include "deliver/local_delivery.h"
#include "util/unique_fd.h"

namespace {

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
    const boxwarden::deliver::Result result = boxwarden::deliver::deliver({argv[1], argv[2]}, 0);
    const std::string status = result.code.empty() ? std::string() : result.code + " " + result.reason;
    // pipe(8) turns line breaks into blanks; none trails a lone status line.
    writeOut(2, status.empty() ? result.output : result.output.empty() ? status : status + "\n" + result.output);
    return exitStatus(result.kind);
}
