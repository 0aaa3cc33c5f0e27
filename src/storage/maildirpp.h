// Maildir++ quotas of mail names (mailbox_quota.cc): the quota written as the
// mail home's maildirsize (the file itself is storage/maildirsize.h's), less
// the attachment store, and the mailbox size. Files are never created through
// a symbolic link planted in a mail home.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "storage/maildir_manager.h"
#include "storage/maildirsize.h"

// Plain functions: non-zero on success, 0 on failure (reported through
// messlog2 with status 0) unless said otherwise. Quotas are byte counts; a
// negative quota means no limit. Names are checked to stay inside the mail
// names directory.

// Writes the quota of mail name at domain (domain converted to ASCII),
// less the size of the mail home's "@attachments".
int store_mbox_quota(const char* domain, const char* mailname, long long quota);
// Negative quota -> 0 (no limit), 0 -> 1, then write_maildirpp_maildirsize
// owned by "popuser", count limit 0.
int store_maildirpp_quota_raw(const char* maildir, long long quota);
// Size of the mail home's "@attachments" (bytes, or with inBlocks its
// 512-byte blocks times 512) plus the Maildir++ usage in bytes. Fatal when
// the usage cannot be computed; -1 for a name that would leave the mail
// names directory.
long long get_mbox_size(const char* mailname, const char* domain, int inBlocks);

// Printed when the attachments leave no room under the quota.
inline constexpr const char* kAttachmentsWarning =
    "WARNING: @attachments directory is big enough to disable delivery!";

namespace tavro::mail {

// The mail home layout with quota operations; the one process-wide instance
// is shared with MaildirManager::getInstance.
class MaildirPPManager : public MaildirManager {
public:
    static MaildirPPManager& getInstance();

    // Writes the mailbox's maildirsize with quota less the attachments.
    // Throws boost::filesystem::filesystem_error.
    void setMailboxQuota(const std::string& domain, const std::string& mailname, int64_t quota);

private:
    MaildirPPManager() = default;
};

}  // namespace tavro::mail
