// Mailbox quotas of mail names: the limit a quota gives once the attachment
// store is counted, written as the Maildir's maildirsize (storage/maildirpp.h
// states the contracts), and the mailbox size.
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "storage/maildirpp.h"
#include "util/files.h"
#include "util/idn.h"
#include "util/log.h"
#include "util/raii.h"
#include "util/system.h"

namespace fs = boost::filesystem;

namespace {

constexpr size_t kPathMax = 4096;

// home = mail names directory / domain / mail name, or "" after a report.
std::string mailHome(const char* domain, const char* mailname) {
    try {
        tavro::mail::checkPathComponent(domain, "domain name");
        tavro::mail::checkPathComponent(mailname, "mail name");
    } catch (const std::invalid_argument& e) {
        messlog_plain(0, "%s", e.what());
        return std::string();
    }
    return tavro::mail::mailnamesDir() + "/" + domain + "/" + mailname;
}

using CString = tavro::FreeOwner<>;

// The limit maildirsize gets for a mailbox quota (negative: none): the
// quota less what the attachment store beside the Maildir takes, at least 1
// (0 in the file would mean no limit); 0 for none. A store larger than the
// quota is warned about. false (errno set) when an existing store cannot be
// counted: a limit that left it out would let the mailbox outgrow its quota.
bool mailboxLimit(const std::string& home, long long quota, long long& limit_r) {
    limit_r = 0;
    if (quota < 0) return true;
    const std::string attachments = home + "/" + tavro::mail::kAttachmentsName;
    long long size = 0;
    struct stat st;
    if (::lstat(attachments.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        size = get_dir_size(attachments.c_str(), 0);
        if (size < 0) return false;
    }
    if (size > quota) {
        messlog_plain(0, "%s", kAttachmentsWarning);
        limit_r = 1;
        return true;
    }
    limit_r = quota - size;
    if (limit_r == 0) limit_r = 1;
    return true;
}

}  // namespace

int store_maildirpp_quota_raw(const char* maildir, long long quota) {
    if (quota < 0) quota = 0;
    else if (quota == 0) quota = 1;  // 0 in the file would mean no limit
    uid_t uid = tavro_ugid(tavro::mail::kMailUser, 0);
    gid_t gid = tavro_ugid(tavro::mail::kMailUser, 1);
    return write_maildirpp_maildirsize(maildir, uid, gid, quota, 0);
}

int store_mbox_quota(const char* domain, const char* mailname, long long quota) {
    CString ascii(idn_toascii(domain));
    if (!ascii) {
        messlog_plain(0, "idn_toascii(%s) failed: %s", domain, idn_strerror(idn_errno));
        return 0;
    }
    std::string home = mailHome(ascii.get(), mailname);
    if (home.empty()) return 0;
    if (home.size() >= kPathMax) {
        messlog_plain(0, "domain and/or user name too long to be stored on the filesystem");
        return 0;
    }
    struct stat st;
    int err = ::stat(home.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (err != 0) {
        errno = err;
        messlog2(0, 0, "unable to change to mbox folder %s: %s", home.c_str(), std::strerror(err));
        return 0;
    }
    long long limit = 0;
    if (!mailboxLimit(home, quota, limit)) {
        messlog2(0, 0, "unable to count attachments folder size");
        return 0;
    }
    std::string maildir = home + "/" + tavro::mail::kMaildirName;
    return write_maildirpp_maildirsize(maildir.c_str(), tavro_ugid(tavro::mail::kMailUser, 0),
                                       tavro_ugid(tavro::mail::kMailUser, 1), limit, 0);
}

long long get_mbox_size(const char* mailname, const char* domain, int inBlocks) {
    CString ascii(idn_toascii(domain));
    if (!ascii) messlog_plain(1, "idn_toascii() failed: %s", idn_strerror(idn_errno));
    std::string home = mailHome(ascii.get(), mailname);
    if (home.empty()) return -1;
    home += "/";
    std::string attachments = home + tavro::mail::kAttachmentsName;
    std::string maildir = home + tavro::mail::kMaildirName;
    if (attachments.size() >= kPathMax || maildir.size() >= kPathMax)
        messlog_plain(1, "user mailbox path is too long");
    long long size = get_dir_size(attachments.c_str(), inBlocks);
    if (size < 0) size = 0;  // no attachment store
    long long bytes = 0;
    unsigned long long messages = 0;
    if (!get_maildirpp_usage(maildir.c_str(), &bytes, &messages))
        messlog2(1, 0, "Unable to calculate Maildir++ size: %s", std::strerror(errno));
    return size + bytes;
}

namespace tavro::mail {

MaildirPPManager& MaildirPPManager::getInstance() {
    static MaildirPPManager instance;
    // "popuser" is looked up once per run; a failed lookup is tried again
    // by the next call.
    static bool ready = false;
    if (!ready) {
        instance.init();
        ready = true;
    }
    return instance;
}

// Defined here, beside the one instance it shares, so the base class needs
// nothing of the quota layer.
MaildirManager& MaildirManager::getInstance() { return MaildirPPManager::getInstance(); }

void MaildirPPManager::setMailboxQuota(const std::string& domain, const std::string& mailname, int64_t quota) {
    fs::path home = getMailnameHome(domain, mailname);
    struct stat st;
    int err = ::stat(home.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (err != 0) throw fs::filesystem_error("chdir", home, boost::system::error_code(err, boost::system::system_category()));
    long long limit = 0;
    if (!mailboxLimit(home.string(), quota, limit))
        throw fs::filesystem_error("count attachments", home / kAttachmentsName,
                                   boost::system::error_code(errno, boost::system::system_category()));
    fs::path maildir = home / kMaildirName;
    if (!write_maildirpp_maildirsize(maildir.c_str(), uid(), gid(), limit, 0)) {
        // Every failure path of the write leaves its cause in errno; never
        // report "Success" should one not.
        const int cause = errno ? errno : EIO;
        throw fs::filesystem_error("create maildirsize", maildir,
                                   boost::system::error_code(cause, boost::system::system_category()));
    }
}

}  // namespace tavro::mail
