// Delivery of one spooled message into a Maildir the Maildir way (tmp, fsync,
// link into new, fsync of new), with the Maildir++ quota of its maildirsize
// read, checked and added to as Maildir++ delivery agents (deliverquota) do.
// Never throws; the outcome carries the reason.
#pragma once

#include <sys/types.h>

#include <string>

namespace boxwarden::deliver {

struct MaildirOutcome {
    enum class Status { Delivered, OverQuota, Failed };
    Status status = Status::Failed;
    std::string reason;  // for OverQuota and Failed
    std::string file;    // the path in new/ when delivered
};

// A maildirsize older than this is recounted before a message is refused.
inline constexpr int kStaleQuotaSeconds = 15 * 60;
// A maildirsize that grows to this size is rewritten with a fresh count.
inline constexpr off_t kMaildirSizeRewrite = 5120;

// Copies size bytes of fd from offset 0 into maildir (a path ending in "/"
// or not). With checkQuota the Maildir++ limits refuse a message that does
// not fit; either way a maildirsize present gets the message added.
MaildirOutcome deliverToMaildir(const std::string& maildir, int fd, off_t size, bool checkQuota);

// The limits of a maildirsize's first line ("1000S,0C"); 0 is no limit.
// False when the line is not of that form.
bool parseQuotaLine(const std::string& line, long long& bytes_r, long long& messages_r);

// Writes all length bytes to fd, retrying after a signal; false on a failed
// or empty write (errno tells).
bool writeAll(int fd, const char* data, std::size_t length);

}  // namespace boxwarden::deliver
