/*
 * Holds one message in an anonymous file, so each recipient can read it again from any offset.
 * fill writes a caller-built head and then everything read from the input until end of file. It
 * records where the message proper starts and where the head's Delivered-To sits. deliveredTo
 * scans only the message's own header, after the head, for a Delivered-To line naming an address.
 */
#include "deliver/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "deliver/maildir_delivery.h"
#include "deliver/recipient.h"

namespace boxwarden::deliver {

namespace {

using tavro::retryEintr;

constexpr std::size_t kBufferSize = 64 * 1024;

}  // namespace

// O_TMPFILE where the file system has it, else a named file removed at once.
tavro::UniqueFd unlinkedFile(const std::string& dir) {
    tavro::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    // Only errors that mean "O_TMPFILE unsupported" fall back; any other error returns the empty
    // descriptor.
    if (fd || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string path = dir + "/.spool.XXXXXX";
    fd.reset(::mkostemp(&path[0], O_CLOEXEC));
    // Unlinked at once, so the file vanishes when the descriptor closes.
    if (fd) ::unlink(path.c_str());
    return fd;
}

// size_ counts the head too, so offsets of the message run from messageStart_ to size_.
bool Spool::fill(const std::string& dir, const std::string& head, std::size_t deliveredToAt, int in) {
    fd_ = unlinkedFile(dir);
    if (!fd_ || !writeAll(fd_.get(), head.data(), head.size())) return false;
    deliveredToAt_ = static_cast<off_t>(deliveredToAt);
    messageStart_ = static_cast<off_t>(head.size());
    std::string buffer(kBufferSize, '\0');
    off_t total = messageStart_;
    for (;;) {
        const ssize_t n = retryEintr([&] { return ::read(in, &buffer[0], buffer.size()); });
        // On a failed read or write, false is returned with size_ unset.
        if (n < 0) return false;
        if (n == 0) break;
        if (!writeAll(fd_.get(), buffer.data(), static_cast<std::size_t>(n))) return false;
        total += n;
    }
    size_ = total;
    return true;
}

ssize_t Spool::readAt(char* buffer, std::size_t length, off_t offset) const {
    return retryEintr([&] { return ::pread(fd_.get(), buffer, length, offset); });
}

bool Spool::deliveredTo(const std::string& address) const {
    static const std::string kField = "delivered-to:";
    std::string line;
    bool longLine = false;  // only the start of a line matters
    char buffer[4096];
    for (off_t at = messageStart_; at < size_;) {
        const ssize_t n = readAt(buffer, sizeof buffer, at);
        // A read error, or a spool shorter than size_, counts as no match.
        if (n <= 0) return false;
        at += n;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c != '\n') {
                // Only the first 1024 characters of a line are kept, which is enough to match the
                // field name and a normal address.
                if (line.size() < 1024) line += c;
                else longLine = true;
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() && !longLine) return false;  // end of the header
            if (line.size() > kField.size() && equalIgnoringCase(line.substr(0, kField.size()), kField)) {
                std::string value = line.substr(kField.size());
                value.erase(0, value.find_first_not_of(" \t"));
                value.erase(value.find_last_not_of(" \t") + 1);
                if (equalIgnoringCase(value, address)) return true;
            }
            line.clear();
            longLine = false;
        }
    }
    // The file ended without a blank line ending the header.
    return false;
}

}  // namespace boxwarden::deliver
