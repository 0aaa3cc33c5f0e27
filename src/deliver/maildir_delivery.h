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

// Copies size bytes of fd from offset 0 into maildir (a path ending in "/"
// or not). With checkQuota the Maildir++ limits refuse a message that does
// not fit; either way a maildirsize present gets the message added.
MaildirOutcome deliverToMaildir(const std::string& maildir, int fd, off_t size, bool checkQuota);

// Writes all length bytes to fd, retrying after a signal; false on a failed
// or empty write (errno tells).
bool writeAll(int fd, const char* data, std::size_t length);

}  // namespace boxwarden::deliver
