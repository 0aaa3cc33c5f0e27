#include "db/mail_auth.h"

#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "db/auth_sqlite.h"
#include "db/mail_auth_path.h"
#include "util/log.h"
#include "util/raii.h"

using namespace auth_sqlite;

namespace {

// The exact script the mail services' schema was made from.
const char kSchema[] =
    "BEGIN TRANSACTION;"
    "CREATE TABLE domains (  id     INTEGER PRIMARY KEY AUTOINCREMENT, name   VARCHAR(255) UNIQUE, "
    "status INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX domains_name ON domains(name);"
    "CREATE TRIGGER fkd_users_domains_id  BEFORE DELETE ON domains  FOR EACH ROW BEGIN    "
    "DELETE FROM users WHERE dom_id = OLD.id;  END;"
    "CREATE TABLE users(  id           INTEGER PRIMARY KEY AUTOINCREMENT, dom_id       INTEGER NOT NULL, "
    "name         VARCHAR(255) NOT NULL, userPassword VARCHAR(255), cmusaslsecretPLAIN VARCHAR(255), "
    "\"cmusaslsecretCRAM-MD5\" VARCHAR(255), status INT NOT NULL DEFAULT 0, UNIQUE(name, dom_id));"
    "CREATE INDEX users_name ON users(name);"
    "CREATE INDEX users_dom_id ON users(dom_id);"
    "CREATE TRIGGER fki_users_domains_id  BEFORE INSERT ON users  FOR EACH ROW BEGIN    "
    "SELECT RAISE(ROLLBACK, 'insert on table \"users\" violates foreign key constraint \"fk_domains_id\"')    "
    "WHERE (SELECT id FROM domains WHERE id = NEW.dom_id) IS NULL;  END;"
    "CREATE TRIGGER fku_users_domains_id  BEFORE UPDATE ON users  FOR EACH ROW BEGIN    "
    "SELECT RAISE(ROLLBACK, 'update on table \"users\" violates foreign key constraint \"fk_domains_id\"')    "
    "WHERE (SELECT id FROM domains WHERE id = NEW.dom_id) IS NULL;  END;"
    "COMMIT;";

const char kJournalMode[] = "PRAGMA journal_mode=DELETE";
const char kSynchronous[] = "PRAGMA synchronous=EXTRA";
const char kSelectDomainId[] = "SELECT id FROM domains WHERE name=?";
const char kInsertDomain[] = "INSERT INTO domains (name, status) VALUES(?, ?)";
// On a UNIQUE(name, dom_id) conflict, REPLACE deletes the old row and inserts a fresh one, so
// every column not named here takes its default, including "cmusaslsecretCRAM-MD5".
const char kSetEncrypted[] = "INSERT OR REPLACE INTO users (name, cmusaslsecretPLAIN, status, dom_id) VALUES (?, ?, ?, ?)";
const char kSetClear[] = "INSERT OR REPLACE INTO users (name, userPassword, status, dom_id) VALUES (?, ?, ?, ?)";
// UNIQUE(name, dom_id) means this deletes at most one row; deleting none still steps to
// SQLITE_DONE, so an unknown mailbox is success.
const char kRemoveUser[] = "DELETE FROM users WHERE name=? AND dom_id=?";
// Renaming onto a name that already exists in the domain breaks UNIQUE(name, dom_id), so the step
// fails and mailAuthRename returns -1; an unknown oldName updates nothing and returns 0.
const char kRenameUser[] = "UPDATE users SET name=? WHERE name=? AND dom_id=?";
const char kSetDomainStatus[] = "UPDATE domains SET status=? WHERE name=?";
const char kRemoveDomain[] = "DELETE FROM domains WHERE name=?";
// The status is read so that a disabled source domain passes MAIL_AUTH_DOMAIN_DISABLED on to the
// clone.
const char kCloneDomain[] = "SELECT id, status FROM domains WHERE name=?";
// readCloneSource reads these by position (1 userPassword, 2 cmusaslsecretPLAIN, 3 status), so
// reordering the columns breaks its textAt/int64At indexes.
const char kCloneUser[] = "SELECT name, userPassword, cmusaslsecretPLAIN, status FROM users WHERE dom_id=? AND name=?";

const char kNoSuchDomain[] = "No such domain '%s' in the mail authentication DB";
// The arguments go in the order mailname, domain, query.
const char kBindDomainId[] = "Unable to bind parameter domain ID for mail address '%s@%s' to  SQL statement for query '%s': %s";
const char kCloneFailed[] = "Unable to get users list from MTA password database";

// The style-1 file is read by the mail services running as this user.
const char kServiceUser[] = "postfix";

// A change reported done must survive a power loss: a rollback journal
// (asked for, so a file some tool left in WAL mode goes back to it) and
// synchronous=EXTRA, which syncs the database, the journal, and the
// directory once the journal is deleted at commit. False after a report.
bool makeDurable(AuthDb& db) {
    for (const char* pragma : {kJournalMode, kSynchronous}) {
        Statement statement(db);
        if (!statement.prepare(pragma)) return false;
        const int rc = statement.step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            tavro_log(TAVRO_LOG_ERR, "Unable to execute query '%s': %s", pragma, db.error());
            return false;
        }
    }
    return true;
}

// The open asks for read-write without SQLITE_OPEN_CREATE, so a missing file fails here instead of
// appearing empty without the schema; only mailAuthRecreateDB creates the file.
bool openReadWrite(AuthDb& db) { return db.open(SQLITE_OPEN_READWRITE, true) && makeDurable(db); }

// Three outcomes let callers tell an absent domain from an error, as removeOn and
// mailAuthHasDomain do.
enum class Lookup { found, missing, failed };

// Runs the domain select. found with id set, missing, or failed (logged).
Lookup selectDomainId(const char* domain, AuthDb& db, sqlite3_int64& id) {
    Statement select(db);
    if (!select.prepare(kSelectDomainId)) return Lookup::failed;
    if (!select.bindOrLog(1, domain, "Unable to bind parameter domain name '%s' to  SQL statement for query '%s': %s",
                          domain, kSelectDomainId))
        return Lookup::failed;
    int rc = select.step();
    if (rc == SQLITE_ROW) {
        id = select.int64At(0);
        return Lookup::found;
    }
    if (rc != SQLITE_DONE) {
        tavro_log(TAVRO_LOG_ERR, "Unable to execute the domain selection query: %s", db.error());
        return Lookup::failed;
    }
    return Lookup::missing;
}

// The id of a domain's row. A missing row is created (status 1 when any flag
// bit is set) unless flags holds MAIL_AUTH_LOOKUP_ONLY.
Lookup getDomainId(const char* domain, AuthDb& db, unsigned char flags, sqlite3_int64& id) {
    Lookup found = selectDomainId(domain, db, id);
    // Returns at once when the row was found, when the select failed, or when the row is missing
    // and flags holds MAIL_AUTH_LOOKUP_ONLY (8); only a missing row with that bit clear goes on to
    // the insert.
    if (found != Lookup::missing || (flags & MAIL_AUTH_LOOKUP_ONLY)) return found;

    Statement insert(db);
    if (!insert.prepare(kInsertDomain)) return Lookup::failed;
    if (!insert.bindOrLog(1, domain, "Unable to bind parameter domain name '%s' to  SQL statement for query '%s': %s",
                          domain, kInsertDomain))
        return Lookup::failed;
    // setOn passes only the MAIL_AUTH_DOMAIN_DISABLED bit here, so flags 4 creates the domain with
    // status 1 and flags 0 creates it with status 0.
    int status = flags ? 1 : 0;
    if (!insert.bindOrLog(2, status,
                          "Unable to bind parameter status '%d' for domain '%s' to SQL statement for query '%s': %s",
                          status, domain, kInsertDomain))
        return Lookup::failed;
    int rc = insert.step();
    // Another run created the row between our select and insert (two
    // mailboxes added to one new domain at once): use its row.
    if (rc == SQLITE_CONSTRAINT && selectDomainId(domain, db, id) == Lookup::found) return Lookup::found;
    // A constraint error whose row still cannot be selected, and any other error, ends here.
    if (rc != SQLITE_DONE) {
        tavro_log(TAVRO_LOG_ERR, "Unable to execute the mail domain authentication registration query: %s", db.error());
        return Lookup::failed;
    }
    // sqlite3_last_insert_rowid is kept per connection, so writers on other connections cannot
    // change the id read here.
    id = sqlite3_last_insert_rowid(db.get());
    return Lookup::found;
}

// An update that matches no row still steps to SQLITE_DONE, so an unknown domain returns 0 and no
// row is created.
int setDomainStatus(const char* domain, int status) {
    AuthDb db;
    if (!openReadWrite(db)) return -1;
    Statement update(db);
    if (!update.prepare(kSetDomainStatus)) return -1;
    if (!update.bindOrLog(1, status, "Unable to bind parameter status %d to  SQL statement for query '%s': %s", status,
                          kSetDomainStatus))
        return -1;
    if (!update.bindOrLog(2, domain, "Unable to bind parameter domain name '%s' to  SQL statement for query '%s': %s",
                          domain, kSetDomainStatus))
        return -1;
    if (update.step() != SQLITE_DONE) {
        tavro_log(TAVRO_LOG_ERR, "Unable to execute the mail domain authorization status change query: %s", db.error());
        return -1;
    }
    return 0;
}

}  // namespace

namespace {

// Only MAIL_AUTH_DOMAIN_DISABLED reaches getDomainId, which masks off LOOKUP_ONLY, so a missing
// domain is always created. Example: flags 5 creates the domain with status 1, stores the password
// in cmusaslsecretPLAIN, and gives the mailbox status 0.
int setOn(AuthDb& db, const char* mailname, const char* domain, const char* password, unsigned char flags) {
    sqlite3_int64 domainId = 0;
    if (getDomainId(domain, db, flags & MAIL_AUTH_DOMAIN_DISABLED, domainId) != Lookup::found) {
        tavro_log(TAVRO_LOG_ERR, kNoSuchDomain, domain);
        return -1;
    }
    // MAIL_AUTH_ENCRYPTED picks the column; the REPLACE then leaves the other password column
    // NULL.
    const char* sql = (flags & MAIL_AUTH_ENCRYPTED) ? kSetEncrypted : kSetClear;
    Statement insert(db);
    if (!insert.prepare(sql)) return -1;
    if (!insert.bindOrLog(1, mailname, "Unable to bind parameter mailname '%s' to SQL statement for query '%s': %s",
                          mailname, sql))
        return -1;
    if (!insert.bindOrLog(
            2, password,
            "Unable to bind parameter password for mail address '%s@%s' to SQL statement for query '%s': %s", mailname,
            domain, sql))
        return -1;
    // Bit 1 is MAIL_AUTH_MAILBOX_DISABLED: flags 3 binds status 1, flags 5 binds status 0.
    if (!insert.bindOrLog(
            3, (flags >> 1) & 1,
            "Unable to bind parameter status for mail address '%s@%s' to  SQL statement for query '%s': %s", mailname,
            domain, sql))
        return -1;
    if (!insert.bindOrLog(4, domainId, kBindDomainId, mailname, domain, sql)) return -1;
    if (insert.step() != SQLITE_DONE) {
        tavro_log(TAVRO_LOG_ERR, "Unable to execute the mail authorization registration query: %s", db.error());
        return -1;
    }
    return 0;
}

int removeOn(AuthDb& db, const char* mailname, const char* domain) {
    sqlite3_int64 domainId = 0;
    // The lookup never creates a domain, so a removal cannot add an empty domain row.
    switch (getDomainId(domain, db, MAIL_AUTH_LOOKUP_ONLY, domainId)) {
        case Lookup::missing:
            return 0;
        case Lookup::failed:
            return -1;  // a failed lookup is not an unknown domain
        case Lookup::found:
            break;
    }
    Statement remove(db);
    if (!remove.prepare(kRemoveUser)) return -1;
    if (!remove.bindOrLog(1, mailname, "Unable to bind parameter mailname '%s' to  SQL statement for query '%s': %s",
                          mailname, kRemoveUser))
        return -1;
    if (!remove.bindOrLog(2, domainId, kBindDomainId, mailname, domain, kRemoveUser)) return -1;
    if (remove.step() != SQLITE_DONE) {
        tavro_log(TAVRO_LOG_ERR, "Unable to execute the mail authorization removal query: %s", db.error());
        return -1;
    }
    return 0;
}

}  // namespace

// Opens a connection of its own for each call; MailAuthBatch reaches setOn on its shared
// connection instead.
int mailAuthSet(const char* mailname, const char* domain, const char* password, unsigned char flags) {
    AuthDb db;
    if (!openReadWrite(db)) return -1;
    return setOn(db, mailname, domain, password, flags);
}

int mailAuthRemove(const char* mailname, const char* domain) {
    AuthDb db;
    if (!openReadWrite(db)) return -1;
    return removeOn(db, mailname, domain);
}

int mailAuthRename(const char* oldName, const char* newName, const char* domain) {
    AuthDb db;
    if (!openReadWrite(db)) return -1;
    sqlite3_int64 domainId = 0;
    if (getDomainId(domain, db, MAIL_AUTH_LOOKUP_ONLY, domainId) != Lookup::found) {
        tavro_log(TAVRO_LOG_ERR, kNoSuchDomain, domain);
        return -1;
    }
    Statement rename(db);
    if (!rename.prepare(kRenameUser)) return -1;
    if (!rename.bindOrLog(1, newName, "Unable to bind parameter new mailname '%s' to  SQL statement for query '%s': %s",
                          newName, kRenameUser))
        return -1;
    if (!rename.bindOrLog(2, oldName, "Unable to bind parameter old mailname '%s' to  SQL statement for query '%s': %s",
                          oldName, kRenameUser))
        return -1;
    if (!rename.bindOrLog(3, domainId, kBindDomainId, oldName, domain, kRenameUser)) return -1;
    if (rename.step() != SQLITE_DONE) {
        tavro_log(TAVRO_LOG_ERR, "Unable to execute the mail authorization renaming query: %s", db.error());
        return -1;
    }
    return 0;
}

int mailAuthHasDomain(const char* domain) {
    AuthDb db;
    // Opened read-write although it only reads, for the hot-journal reason given in mailAuthClone.
    if (!openReadWrite(db)) return -1;
    sqlite3_int64 domainId = 0;
    switch (getDomainId(domain, db, MAIL_AUTH_LOOKUP_ONLY, domainId)) {
        case Lookup::found:
            return 1;
        case Lookup::missing:
            return 0;
        case Lookup::failed:
            break;
    }
    return -1;
}

namespace {

// What a clone copies from its source: the password (null for none) and the flags.
struct CloneSource {
    std::string password;
    bool hasPassword = false;
    unsigned char flags = 0;
    const char* passwordOrNull() const { return hasPassword ? password.c_str() : nullptr; }
};

// Reads the clone's source on db: 1 found, 0 no such domain or mailbox, -1 failure (logged).
int readCloneSource(AuthDb& db, const char* srcName, const char* srcDomain, CloneSource& source) {
    std::string& password = source.password;
    bool& hasPassword = source.hasPassword;
    unsigned char& flags = source.flags;
    {
        Statement domainQuery(db);
        if (!domainQuery.prepare(kCloneDomain)) {
            tavro_log(TAVRO_LOG_ERR, kCloneFailed);
            return -1;
        }
        // A failed bind is mapped to SQLITE_ERROR, so it is reported the same way as a failed
        // step.
        int rc = domainQuery.bind(1, srcDomain) ? domainQuery.step() : SQLITE_ERROR;
        // No such source domain is 0 with nothing logged; the caller treats it as success.
        if (rc == SQLITE_DONE) return 0;
        if (rc != SQLITE_ROW) {
            tavro_log(TAVRO_LOG_ERR, "Unable to get domain id: %s", db.error());
            tavro_log(TAVRO_LOG_ERR, "Unable to get mail domain id for: %s", srcDomain);
            tavro_log(TAVRO_LOG_ERR, kCloneFailed);
            return -1;
        }
        sqlite3_int64 domainId = domainQuery.int64At(0);
        // A nonzero domain status becomes MAIL_AUTH_DOMAIN_DISABLED. In setOn this only sets the
        // status of a destination domain created on the way; an existing destination domain keeps
        // its status.
        if (domainQuery.int64At(1) != 0) flags |= MAIL_AUTH_DOMAIN_DISABLED;

        Statement userQuery(db);
        if (!userQuery.prepare(kCloneUser)) {
            tavro_log(TAVRO_LOG_ERR, kCloneFailed);
            return -1;
        }
        if (!userQuery.bind(1, domainId) || !userQuery.bind(2, srcName)) {
            tavro_log(TAVRO_LOG_ERR, "Unable to bind parameter bind mailname %s: %s", srcName, db.error());
            tavro_log(TAVRO_LOG_ERR, kCloneFailed);
            return -1;
        }
        rc = userQuery.step();
        if (rc == SQLITE_DONE) return 0;
        if (rc != SQLITE_ROW) {
            tavro_log(TAVRO_LOG_ERR, "Unable to get passwd for mailname: %s: %s", srcName, db.error());
            tavro_log(TAVRO_LOG_ERR, kCloneFailed);
            return -1;
        }
        // A nonzero mailbox status becomes MAIL_AUTH_MAILBOX_DISABLED, which setOn writes back as
        // status 1.
        if (userQuery.int64At(3) != 0) flags |= MAIL_AUTH_MAILBOX_DISABLED;
        // The clone keeps the column the source password was stored in.
        const char* encrypted = userQuery.textAt(2);
        const char* clear = userQuery.textAt(1);
        // Assigning to std::string may throw std::bad_alloc. It is caught here so callers get -1
        // instead of an exception.
        try {
            // When both columns are set, the encrypted one wins and the clear one is dropped,
            // since the REPLACE in setOn stores a single column.
            if (encrypted) {
                flags |= MAIL_AUTH_ENCRYPTED;
                password = encrypted;
                hasPassword = true;
            } else if (clear) {
                password = clear;
                hasPassword = true;
            }
        } catch (const std::bad_alloc&) {
            tavro_log(TAVRO_LOG_ERR, "System error: %s", strerror(ENOMEM));
            tavro_log(TAVRO_LOG_ERR, kCloneFailed);
            return -1;
        }
    }
    return 1;
}

}  // namespace

// The read runs in its own scope, so the reading AuthDb is destroyed before mailAuthSet opens
// another on the same file.
int mailAuthClone(const char* srcName, const char* srcDomain, const char* dstName, const char* dstDomain) {
    CloneSource source;
    {
        // Read-write although it only reads: a run killed inside a write
        // leaves a hot journal, which only a connection that may write rolls
        // back; a read-only one fails on it, and so would every rerun.
        AuthDb db;
        if (!openReadWrite(db)) {
            tavro_log(TAVRO_LOG_ERR, kCloneFailed);
            return -1;
        }
        int found = readCloneSource(db, srcName, srcDomain, source);
        // 0 (missing source) and -1 are returned as they are; only 1 goes on to write.
        if (found <= 0) return found;
    }
    return mailAuthSet(dstName, dstDomain, source.passwordOrNull(), source.flags);
}

// Status 0 is enabled and 1 is disabled, the same values getDomainId gives a created row.
int mailAuthEnableDomain(const char* domain) { return setDomainStatus(domain, 0); }

int mailAuthDisableDomain(const char* domain) { return setDomainStatus(domain, 1); }

int mailAuthRemoveDomain(const char* domain) {
    AuthDb db;
    if (!openReadWrite(db)) return -1;
    Statement remove(db);
    if (!remove.prepare(kRemoveDomain)) return -1;
    if (!remove.bindOrLog(1, domain, "Unable to bind parameter domain name '%s' to SQL statement for query '%s': %s", domain, kRemoveDomain))
        return -1;
    if (remove.step() != SQLITE_DONE) {
        tavro_log(TAVRO_LOG_ERR, "Unable to execute the domain mail authorization removal query: %s", db.error());
        return -1;
    }
    return 0;
}

int set_postbox_passwd(const char* mailname, const char* domain, const char* password, unsigned char flags) {
    if (password && *password) return mailAuthSet(mailname, domain, password, flags);
    return mailAuthRemove(mailname, domain);
}

struct MailAuthBatch::Session {
    AuthDb db;
    bool inTransaction = false;

    // sqlite3_get_autocommit is nonzero when no transaction is open, for example after a trigger's
    // RAISE(ROLLBACK). ROLLBACK is therefore sent only while one is still open, and its result is
    // ignored.
    ~Session() {
        // Also after a failed COMMIT: the file keeps what it had before the batch.
        if (inTransaction && !sqlite3_get_autocommit(db.get()))
            sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }

    // Runs a transaction statement, waiting out contention like any other.
    bool run(const char* sql) {
        Statement statement(db);
        if (!statement.prepare(sql)) return false;
        if (statement.step() != SQLITE_DONE) {
            tavro_log(TAVRO_LOG_ERR, "Unable to execute '%s' on database %s: %s", sql, mailAuthDB, db.error());
            return false;
        }
        return true;
    }
};

MailAuthBatch::MailAuthBatch() = default;
MailAuthBatch::~MailAuthBatch() = default;

// failed_ is sticky: once set, no later call opens the file or begins again.
bool MailAuthBatch::begin() {
    if (failed_) return false;
    if (session_) {
        // Each operation waits out contention from a fresh back-off, as alone.
        session_->db.backoff() = Backoff();
        return true;
    }
    auto session = std::make_unique<Session>();
    // Immediate: the write lock is taken now, so no statement of the batch
    // can find another writer in its way half-way through.
    if (!openReadWrite(session->db) || !session->run("BEGIN IMMEDIATE")) {
        // The half-made session is dropped with inTransaction still false, so its destructor sends
        // no ROLLBACK.
        failed_ = true;
        return false;
    }
    session->inTransaction = true;
    session_ = std::move(session);
    return true;
}

int MailAuthBatch::clone(const char* srcName, const char* srcDomain, const char* dstName, const char* dstDomain) {
    // Worked out before begin(), so kCloneFailed is logged only by the call that tried to open the
    // batch, as mailAuthClone would log it; calls after a failure return -1 without a message.
    const bool opening = !session_ && !failed_;
    if (!begin()) {
        if (opening) tavro_log(TAVRO_LOG_ERR, kCloneFailed);
        return -1;
    }
    CloneSource source;
    int found = readCloneSource(session_->db, srcName, srcDomain, source);
    // A found value of 0 (missing source) skips the write and returns 0, as mailAuthClone does.
    if (found > 0) found = setOn(session_->db, dstName, dstDomain, source.passwordOrNull(), source.flags);
    if (found < 0) failed_ = true;
    return found < 0 ? -1 : 0;
}

int MailAuthBatch::remove(const char* mailname, const char* domain) {
    if (!begin()) return -1;
    // removeOn returns 0 for an unknown domain, so only a real error marks the batch failed.
    if (removeOn(session_->db, mailname, domain) < 0) failed_ = true;
    return failed_ ? -1 : 0;
}

int MailAuthBatch::commit() {
    if (failed_) return -1;
    // No session means nothing ran, so there is nothing to store and the result is 0.
    if (!session_) return 0;
    failed_ = true;  // whatever happens now, the batch is over
    // Only a failure reported above ends the transaction early (a trigger
    // raising ROLLBACK); should it have ended anyway, say so, not success.
    if (sqlite3_get_autocommit(session_->db.get())) {
        tavro_log(TAVRO_LOG_ERR, "Unable to commit changes to database %s: the transaction was rolled back",
                  mailAuthDB);
        return -1;
    }
    // COMMIT gets its own fresh back-off, like each operation in begin().
    session_->db.backoff() = Backoff();
    if (!session_->run("COMMIT")) return -1;
    // Cleared only after a successful COMMIT; after a failed one the destructor still finds the
    // transaction open and rolls it back.
    session_->inTransaction = false;
    return 0;
}

// The steps run in order: delete the old file and its side files, make the directory, create the
// database under umask 077, then hand the file to kServiceUser.
int mailAuthRecreateDB() {
    const std::string path = mailAuthDB;
    // A journal left beside the old file would be replayed into the new one.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        std::string file = path + suffix;
        // ENOENT is ignored, so the first creation, with no old file, passes.
        if (unlink(file.c_str()) != 0 && errno != ENOENT) {
            tavro_log(TAVRO_LOG_ERR, "Unable to remove database %s: %s", file.c_str(), strerror(errno));
            return -1;
        }
    }
    boost::system::error_code ec;
    boost::filesystem::path dir = boost::filesystem::path(path).parent_path();
    // create_directories reports through ec instead of throwing, and a directory that already
    // exists is not an error.
    if (!dir.empty()) boost::filesystem::create_directories(dir, ec);
    if (ec) {
        tavro_log(TAVRO_LOG_ERR, "Unable to create directory %s: %s", dir.c_str(), ec.message().c_str());
        return -1;
    }
    {
        // Passwords live in this file: it is never readable by others, not even briefly.
        tavro::UmaskScope mask(077);
        AuthDb db;
        // This is the only open with SQLITE_OPEN_CREATE, and it runs after the old file is gone,
        // so the schema goes into a new, empty file.
        if (!db.open(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, true) || !makeDurable(db)) return -1;
        // sqlite3_exec runs every statement of the script, and its BEGIN/COMMIT builds the tables,
        // indexes and triggers as one transaction.
        if (sqlite3_exec(db.get(), kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
            tavro_log(TAVRO_LOG_ERR, "Unable to create database schema in %s: %s", path.c_str(), db.error());
            return -1;
        }
    }
    // Only the file at kMailAuthDBPostfixPath changes owner; a file at any other path keeps the
    // owner of the running process.
    if (path == kMailAuthDBPostfixPath) {
        passwd* user = getpwnam(kServiceUser);
        // getpwnam may leave errno unset when the user is missing, so that case is reported as "no
        // such user" instead of through strerror.
        if (!user || chown(path.c_str(), user->pw_uid, user->pw_gid) != 0 || chmod(path.c_str(), 0600) != 0) {
            tavro_log(TAVRO_LOG_ERR, "Unable to give database %s to user %s: %s", path.c_str(), kServiceUser,
                      user ? strerror(errno) : "no such user");
            return -1;
        }
    }
    return 0;
}
