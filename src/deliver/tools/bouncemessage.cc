// bouncemessage [TEXT]: the bounce program --set-bounce names in the aliases
// table. Postfix's local(8) runs it for mail to an address the panel
// bounces, the message on standard input. It returns the message to its
// sender as undeliverable with TEXT as the reason, through local(8)'s
// convention for commands: a sysexits status that bounces (EX_NOUSER), and
// an enhanced status code with the reason at the start of the output, which
// local(8) puts in the bounce.
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// The reason when the panel gave none.
constexpr const char* kDefaultReason = "This address does not accept mail";
// What a bounce keeps of the reason: local(8) keeps little more of a
// command's output.
constexpr std::size_t kMaxReason = 900;

// The reason on one line of printable text, as a status text must be.
std::string reasonFrom(int argc, char** argv) {
    std::string reason;
    for (int i = 1; i < argc; ++i) {
        if (!reason.empty()) reason += ' ';
        reason += argv[i];
    }
    for (char& c : reason)
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) c = ' ';
    const auto begin = reason.find_first_not_of(' ');
    reason = begin == std::string::npos ? std::string()
                                        : reason.substr(begin, reason.find_last_not_of(' ') - begin + 1);
    if (reason.size() > kMaxReason) reason.resize(kMaxReason);
    return reason.empty() ? kDefaultReason : reason;
}

}  // namespace

int main(int argc, char** argv) {
    // The whole message is read, so local(8) never sees its write fail.
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    const std::string text = "5.1.1 " + reasonFrom(argc, argv) + "\n";
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return EX_NOUSER;
}
