// The SQLite mail authentication database at mailAuthDB: per domain an
// enabled/disabled status, per mailbox its password and status, read by the
// mail services. Each call opens the file, runs its statements, closes it and
// returns 0 on success or -1 after reporting through tavro_log (level 3).
// Passwords are only ever bound as parameters, never logged.
#pragma once

#include <memory>

// Flag bits of mailAuthSet, as produced by mailAuthClone.
enum MailAuthFlag : unsigned char {
    MAIL_AUTH_ENCRYPTED = 1,        // password goes to cmusaslsecretPLAIN, else userPassword
    MAIL_AUTH_MAILBOX_DISABLED = 2, // users.status 1
    MAIL_AUTH_DOMAIN_DISABLED = 4,  // status of a domain row created on the way
    MAIL_AUTH_LOOKUP_ONLY = 8,      // domain lookup never creates the row
};

// Stores the credentials of mailname@domain, creating the domain row when
// missing; the replace drops the old row, so the other password column ends NULL.
int mailAuthSet(const char* mailname, const char* domain, const char* password, unsigned char flags);
// Removes mailname@domain; an unknown domain is success.
int mailAuthRemove(const char* mailname, const char* domain);
// Renames a mailbox within its domain; an unknown domain is an error.
int mailAuthRename(const char* oldName, const char* newName, const char* domain);
// 1 when the domain has a row, 0 when it has none, -1 on failure.
int mailAuthHasDomain(const char* domain);
// Copies the password (same column) and statuses of src to dst through
// mailAuthSet; a missing source is success with nothing written.
int mailAuthClone(const char* srcName, const char* srcDomain, const char* dstName, const char* dstDomain);
// Domain status changes; a domain without a row is success and creates nothing.
int mailAuthEnableDomain(const char* domain);
int mailAuthDisableDomain(const char* domain);
// Removes the domain row; the schema's trigger removes its mailboxes with it.
int mailAuthRemoveDomain(const char* domain);
// mailAuthSet for a non-empty password, otherwise mailAuthRemove.
int set_postbox_passwd(const char* mailname, const char* domain, const char* password, unsigned char flags);

// The clones and removals of a pass over every mail name of a domain, on one
// connection and in one transaction: the same statements, retries and
// messages as mailAuthClone and mailAuthRemove, without an open, a schema
// read and a commit per address. Nothing is kept unless commit() succeeds:
// a failure midway (or a batch ended without commit) rolls the whole pass
// back. The file is opened, and the transaction begun, at the first call.
// After a failure every later call fails without touching the file.
class MailAuthBatch {
public:
    MailAuthBatch();
    ~MailAuthBatch();
    MailAuthBatch(const MailAuthBatch&) = delete;
    MailAuthBatch& operator=(const MailAuthBatch&) = delete;

    int clone(const char* srcName, const char* srcDomain, const char* dstName, const char* dstDomain);
    int remove(const char* mailname, const char* domain);
    // 0 when everything is stored (also when there was nothing to do).
    int commit();

private:
    struct Session;
    // Opens the file and begins the transaction unless done already.
    bool begin();

    std::unique_ptr<Session> session_;
    bool failed_ = false;
};

// Replaces the file at mailAuthDB by an empty database made from the schema
// script (creating its directory); the style-1 file is given to "postfix",
// mode 0600, since it holds passwords. No command reaches it.
int mailAuthRecreateDB();
