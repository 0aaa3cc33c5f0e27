// The Maildir++ "maildirsize" file, the one place that reads and writes it
// for boxwarden and boxwarden-deliver: the limit line, the usage lines a
// delivery adds, the recount written through tmp/ and renamed, and the
// thresholds past which a reader recounts. Needs nothing of the panel.
// Plain functions report failure as their result (errno set); messages go
// through messlog2 with status 0.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

// The quota file inside a Maildir.
inline constexpr const char* kMaildirSizeFile = "maildirsize";

// Rewrites maildir/maildirsize with the limits and a scanned usage; non-zero
// on success, 0 on failure. Never enters the Maildir through a symbolic link.
int write_maildirpp_maildirsize(const char* maildir, uid_t uid, gid_t gid,
                                long long byteLimit, unsigned long long countLimit);
// Usage of maildir, from its maildirsize when that is usable, else scanned;
// non-zero on success, 0 on failure.
int get_maildirpp_usage(const char* maildir, long long* bytes_r, unsigned long long* messages_r);

namespace tavro::mail::storage {

// A maildirsize older than this may have missed a delivery: it is recounted
// before a message is refused on its word.
inline constexpr int kStaleQuotaSeconds = 15 * 60;
// A maildirsize that grows to this size is rewritten with a fresh count, and
// one this large is not added up by a reader (the Maildir is scanned).
inline constexpr off_t kMaildirSizeRewrite = 5120;

// The limits of a Maildir's maildirsize and what the reader saw of the file.
struct MaildirSizeLimits {
    bool present = false;   // false when there is no maildirsize
    long long bytes = 0;    // limits, 0 for none
    long long messages = 0;
    time_t mtime = 0;
    off_t size = 0;
};

// The limits of a maildirsize's first line ("1000S,0C"); 0 is no limit.
// False when the line is not of that form.
bool parseQuotaLine(const std::string& line, long long& bytes_r, long long& messages_r);
// Reads the limits of dir/maildirsize; false (errno set) when the file is
// present but unreadable or malformed. No file is limits not present.
bool readMaildirSizeLimits(const std::string& dir, MaildirSizeLimits& limits_r);
// Rewrites dir/maildirsize with its limits and a fresh count, owned by the
// running user; false on failure.
bool recountMaildirSize(const std::string& dir, const MaildirSizeLimits& limits);
// Adds one delivered message of size bytes to dir/maildirsize, and recounts
// once the file has grown to kMaildirSizeRewrite. A failure loses nothing:
// the next reader recounts a file it cannot use.
void addDeliveryToMaildirSize(const std::string& dir, const MaildirSizeLimits& limits, off_t size);

}  // namespace tavro::mail::storage
