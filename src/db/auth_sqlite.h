// Private to src/db: the SQLite session of the credentials database (one
// connection to the file at mailAuthDB, prepared statements, the back-off
// that waits out contention). Failures return false (or the SQLite code)
// after logging through tavro_log; nothing throws.
#pragma once

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "db/mail_auth_path.h"
#include "panel/kvo_settings.h"
#include "util/log.h"

namespace auth_sqlite {

inline constexpr int kBusyTimeoutMs = 50;
inline constexpr long kBackoffStepUs = 10;

// Contention back-off of one operation: the first retry comes at once, each
// later one after a sleep 10 microseconds longer than the one before, until
// the operation has waited MAIL_AUTH_DB_LOCK_TIMEOUT seconds (kvo.conf,
// default 60): a process that keeps the database locked fails the run
// instead of hanging it.
class Backoff {
public:
    // False when the sleep itself fails or the time is up.
    bool wait() {
        const auto now = std::chrono::steady_clock::now();
        if (!started_) {
            started_ = true;
            deadline_ = now + std::chrono::seconds(kvoConfGetSeconds(kMailAuthLockTimeoutSetting, kMailAuthLockTimeoutDefault));
        } else if (now >= deadline_) {
            return false;
        }
        if (delayUs_ > 0) {
            timespec left{0, delayUs_ * 1000};
            while (nanosleep(&left, &left) != 0) {
                if (errno != EINTR) return false;
            }
        }
        delayUs_ += kBackoffStepUs;
        return true;
    }

private:
    long delayUs_ = 0;
    bool started_ = false;
    std::chrono::steady_clock::time_point deadline_;
};

// One connection to the file at mailAuthDB, closed exactly once.
class AuthDb {
public:
    AuthDb() = default;
    AuthDb(const AuthDb&) = delete;
    AuthDb& operator=(const AuthDb&) = delete;
    ~AuthDb() { close(); }

    // The file must exist: a missing database is an error, not a new empty file.
    bool open(int flags, bool busyTimeout) {
        if (sqlite3_open_v2(mailAuthDB, &db_, flags, nullptr) != SQLITE_OK) {
            tavro_log(TAVRO_LOG_ERR, "Unable to open database %s: %s", mailAuthDB, error());
            close();
            return false;
        }
        if (busyTimeout) sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        return true;
    }

    const char* error() const { return db_ ? sqlite3_errmsg(db_) : "general DB errror"; }
    sqlite3* get() const { return db_; }
    Backoff& backoff() { return backoff_; }

private:
    void close() {
        if (!db_) return;
        while (sqlite3_close(db_) == SQLITE_BUSY) {
            if (!backoff_.wait()) {
                // Released by SQLite once nothing uses it any more.
                sqlite3_close_v2(db_);
                break;
            }
        }
        db_ = nullptr;
    }

    sqlite3* db_ = nullptr;
    Backoff backoff_;
};

// One prepared statement, finalized on every way out.
class Statement {
public:
    explicit Statement(AuthDb& db) : db_(db) {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }

    bool prepare(const char* sql) {
        int rc;
        while ((rc = sqlite3_prepare_v2(db_.get(), sql, -1, &stmt_, nullptr)) == SQLITE_BUSY) {
            if (!db_.backoff().wait()) break;
        }
        if (rc != SQLITE_OK) {
            tavro_log(TAVRO_LOG_ERR, "Unable to prepare SQL statement for query '%s': %s", sql, db_.error());
            return false;
        }
        return true;
    }

    bool bind(int index, const char* text) {
        return sqlite3_bind_text(stmt_, index, text, -1, SQLITE_STATIC) == SQLITE_OK;
    }
    bool bind(int index, sqlite3_int64 value) { return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK; }
    bool bind(int index, int value) { return sqlite3_bind_int(stmt_, index, value) == SQLITE_OK; }
    // bind, or false after logging format with args and the SQLite error
    // text as its last argument.
    template <class Value, class... Args>
    bool bindOrLog(int index, Value value, const char* format, Args... args) {
        if (bind(index, value)) return true;
        tavro_log(TAVRO_LOG_ERR, format, args..., db_.error());
        return false;
    }

    // SQLITE_ROW or SQLITE_DONE, else the failing code. Contention is waited out.
    int step() {
        for (;;) {
            int rc = sqlite3_step(stmt_);
            if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) return rc;
            sqlite3_reset(stmt_);
            if (!db_.backoff().wait()) return rc;
        }
    }

    sqlite3_int64 int64At(int column) const { return sqlite3_column_int64(stmt_, column); }
    // Null for an SQL NULL.
    const char* textAt(int column) const { return reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column)); }

private:
    AuthDb& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace auth_sqlite
