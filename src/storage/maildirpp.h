// Maildir++ quotas (maildirpp.cc: the file format and the usage; mailbox_quota.cc:
// the quota of a mail name and its mailbox size): the "maildirsize" file of a mail home's Maildir (limit
// line plus a freshly counted usage line, written through tmp/ and renamed),
// the usage reader the delivery agent's format allows, and the mailbox size.
// Files are never created through a symbolic link planted in a mail home.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "storage/maildir_manager.h"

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
// Rewrites maildir/maildirsize with the limits and a scanned usage.
int write_maildirpp_maildirsize(const char* maildir, uid_t uid, gid_t gid,
                                long long byteLimit, unsigned long long countLimit);
// Usage of maildir, from its maildirsize when that is usable, else scanned.
int get_maildirpp_usage(const char* maildir, long long* bytes_r, unsigned long long* messages_r);
// Size of the mail home's "@attachments" (bytes, or with inBlocks its
// 512-byte blocks times 512) plus the Maildir++ usage in bytes. Fatal when
// the usage cannot be computed; -1 for a name that would leave the mail
// names directory.
long long get_mbox_size(const char* mailname, const char* domain, int inBlocks);

// Printed when the attachments leave no room under the quota.
inline constexpr const char* kAttachmentsWarning =
    "WARNING: @attachments directory is big enough to disable delivery!";
// The quota file inside a Maildir.
inline constexpr const char* kMaildirSizeFile = "maildirsize";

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
