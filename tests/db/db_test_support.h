// Helpers of the database tests: the log hook pointed at a recorder, direct
// reads of the credentials database, and faults injected into every SQLite
// connection the code under test opens.
#pragma once

#include <sqlite3.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/mail_auth_path.h"
#include "support/log_capture.h"
#include "util/log.h"

namespace dbtest {

// Every tavro_log message, each also echoed to standard error as
// "[log N] text" (support/log_capture.h).
class LogCapture : public boxwarden::test::LogCapture {
public:
    LogCapture() : boxwarden::test::LogCapture(true) {}
};

// Rows of a query on the credentials database, columns joined by "|", SQL
// NULL shown as "NULL".
inline std::vector<std::string> authRows(const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(mailAuthDB, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("open " + std::string(mailAuthDB));
    }
    std::vector<std::string> rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        std::string err = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error(err);
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            if (i) row += "|";
            const unsigned char* text = sqlite3_column_text(stmt, i);
            row += text ? reinterpret_cast<const char*>(text) : "NULL";
        }
        rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

inline void authExec(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(mailAuthDB, &db, SQLITE_OPEN_READWRITE, nullptr);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string text = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error(text);
}

// Every mailbox row as "name@domain|userPassword|cmusaslsecretPLAIN|status".
inline std::vector<std::string> mailboxes() {
    return authRows(
        "SELECT u.name || '@' || d.name, u.userPassword, u.cmusaslsecretPLAIN, u.status"
        " FROM users u JOIN domains d ON u.dom_id = d.id ORDER BY d.name, u.name");
}

// Every domain row as "name|status".
inline std::vector<std::string> authDomains() { return authRows("SELECT name, status FROM domains ORDER BY name"); }

// Faults put into every SQLite connection opened while it lives: a maximum
// text length (longer binds fail with "string or blob too big") and an
// interrupt of any statement whose text begins with a given prefix.
class SqliteFaults {
public:
    SqliteFaults() {
        settings() = {};
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&entry));
    }
    ~SqliteFaults() {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&entry));
        settings() = {};
    }
    SqliteFaults(const SqliteFaults&) = delete;
    SqliteFaults& operator=(const SqliteFaults&) = delete;

    void maxLength(int length) { settings().maxLength = length; }
    void interrupt(const std::string& sqlPrefix) { settings().interrupt = sqlPrefix; }

private:
    struct Settings {
        int maxLength = 0;
        std::string interrupt;
    };
    static Settings& settings() {
        static Settings s;
        return s;
    }
    static int entry(sqlite3* db, char**, const void*) {
        if (settings().maxLength > 0) sqlite3_limit(db, SQLITE_LIMIT_LENGTH, settings().maxLength);
        if (!settings().interrupt.empty()) sqlite3_progress_handler(db, 1, &progress, db);
        return SQLITE_OK;
    }
    static int progress(void* arg) {
        auto* db = static_cast<sqlite3*>(arg);
        for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) {
            // Statements SQLite runs for itself (reading the schema) have no text.
            const char* sql = sqlite3_sql(s);
            if (sql && sqlite3_stmt_busy(s) && std::string(sql).rfind(settings().interrupt, 0) == 0) return 1;
        }
        return 0;
    }
};

}  // namespace dbtest
