/*
 * Connects to the local panel MySQL database as the admin user and runs read-only lookups of
 * domain aliases, mail names, mail aliases and domain limits. Connecting is layered: the raw step
 * reads the password and sets timeouts, the next issues SET NAMES utf8, and the closedOnError
 * wrappers drop any handle that still carries an error. Lookups take the caller's handle or get
 * one through operationConnection, which prefers the innermost PanelSession's shared connection
 * and otherwise opens one owned by the call. Queries come from %s templates filled with escaped
 * names, and results return as null-terminated malloc'd arrays or standard containers.
 */
#include "db/panel_db.h"

#include <mysql.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "db/mail_auth.h"
#include "db/mysql_result.h"
#include "util/idn.h"
#include "panel/kvo_settings.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/raii.h"

namespace {

const char kHost[] = "localhost";
const char kUser[] = "admin";
const char kDatabase[] = "kvo";
// A longer first line is cut by fgets at 99 characters rather than rejected.
const size_t kPasswordMax = 100;  // 99 characters and the terminator
// Error buffer size used by db_connect and sharedConnection: 4096 characters plus the terminator.
const size_t kConnectErrorSize = 4097;

// A panel database that stops answering must not hold a run forever. The
// seconds may be changed in kvo.conf; reads cover the longest lookup.

const char kConnectFailed[] = "Unable to connect to mysql database";
const char kQueryFormatFailed[] = "Unable to create database query";

// Each %s sits inside quotes written in the template, so buildQuery must substitute text escaped
// as a string value, filling the placeholders in the order the names are given.
const char kDomainAliasesQuery[] =
    "SELECT da.name FROM domainaliases da JOIN domains d WHERE da.dom_id=d.id and d.name='%s'";
const char kMailAliasesQuery[] =
    "SELECT ma.alias FROM mail_aliases ma JOIN mail m, domains d WHERE ma.mn_id=m.id AND m.mail_name='%s' AND "
    "m.dom_id=d.id AND d.name='%s'";
const char kDomainMailAliasesQuery[] =
    "SELECT m.mail_name, ma.alias FROM mail_aliases ma JOIN mail m, domains d WHERE ma.mn_id=m.id AND "
    "m.dom_id=d.id AND d.name='%s'";
const char kMailnamesQuery[] = "SELECT m.mail_name FROM mail m JOIN domains d WHERE m.dom_id=d.id AND d.name='%s'";
const char kDomainByAliasQuery[] =
    "SELECT d.name FROM domains d JOIN domainaliases da WHERE d.id=da.dom_id AND da.name='%s'";
const char kDomainLimitQuery[] =
    "select l.value from domains d, Limits l \t\t\t\t where d.id='%s' and d.limits_id=l.id  and l.limit_name='%s'";

void putError(char* error, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void putError(char* error, size_t size, const char* format, ...) {
    // A null or zero-size buffer lets callers skip error text entirely; vsnprintf truncates a
    // message longer than the buffer.
    if (!error || size == 0) return;
    va_list args;
    va_start(args, format);
    vsnprintf(error, size, format, args);
    va_end(args);
}

// The admin password, wiped from memory when it goes out of scope.
class AdminPassword {
public:
    AdminPassword() { text_[0] = '\0'; }
    // explicit_bzero is used because a plain memset on a buffer about to die may be optimised
    // away, leaving the password in memory.
    ~AdminPassword() { explicit_bzero(text_, sizeof text_); }
    AdminPassword(const AdminPassword&) = delete;
    AdminPassword& operator=(const AdminPassword&) = delete;

    // Reads the first line (at most 99 characters) of the password file.
    bool read(char* error, size_t size) {
        FILE* file = fopen(kAdminPasswordFile, "r");
        if (!file) {
            putError(error, size, "Unable to open admin password file: %s", strerror(errno));
            return false;
        }
        errno = 0;
        bool ok = fgets(text_, sizeof text_, file) != nullptr;
        // On a stream error the errno left by fgets is reported; an empty file sets no error flag
        // and is reported as ENODATA.
        int readErrno = ferror(file) ? errno : ENODATA;
        fclose(file);
        if (!ok) {
            putError(error, size, "Unable to read admin password file: %s", strerror(readErrno));
            return false;
        }
        size_t len = strlen(text_);
        // A line without a trailing newline, such as a final line or one cut at 99 characters, is
        // kept as read.
        if (len > 0 && text_[len - 1] == '\n') text_[len - 1] = '\0';
        return true;
    }

    const char* text() const { return text_; }

private:
    char text_[kPasswordMax];
};

// name escaped as a MySQL string value for this connection's character set.
bool escapeValue(MYSQL* connection, const char* name, std::string& out) {
    size_t len = strlen(name);
    // Room for the worst case, every byte escaped, plus the terminator; shrunk to the real length
    // afterwards.
    out.resize(len * 2 + 1);
    unsigned long n = mysql_real_escape_string(connection, &out[0], name, len);
    if (n == static_cast<unsigned long>(-1)) return false;
    out.resize(n);
    return true;
}

// format with each "%s" replaced, in order, by the next name escaped as a
// value by escape (escapeValue unless given).
template <class Escape = decltype(&escapeValue)>
bool buildQuery(MYSQL* connection, const char* format, std::initializer_list<const char*> names,
                std::string& query, Escape escape = &escapeValue) {
    try {
        query.clear();
        auto next = names.begin();
        for (const char* p = format; *p; ++p) {
            // A %s beyond the given names is copied literally and surplus names are ignored:
            // a='%s' b='%s' with the single name x gives a='x' b='%s'.
            if (p[0] == '%' && p[1] == 's' && next != names.end()) {
                std::string escaped;
                if (!escape(connection, *next++, escaped)) return false;
                query += escaped;
                // Skips the s of the %s just replaced.
                ++p;
            } else {
                query += *p;
            }
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// connection, or when it is null one of its own kept in own_r; null when
// that cannot be opened (after db_connect's warning and, with report, the
// connection failure logged).
MYSQL* connectionOrOwn(MYSQL* connection, MysqlHandle& own_r, bool report = true) {
    if (connection) return connection;
    // The handle comes from the live session or, without one, is opened into own_r, which closes
    // it when the caller's scope ends.
    connection = operationConnection(&db_connect, own_r);
    if (!connection && report) tavro_log(TAVRO_LOG_ERR, kConnectFailed);
    return connection;
}

// PanelSession::current() is the innermost live session.
PanelSession* gSession = nullptr;

// A lookup on the given connection or, when null, on one of its own.
int lookup(MYSQL* connection, const char* format, std::initializer_list<const char*> names, char*** out) {
    MysqlHandle own;
    if (!(connection = connectionOrOwn(connection, own))) return -1;
    std::string query;
    if (!buildQuery(connection, format, names, query)) {
        tavro_log(TAVRO_LOG_ERR, kQueryFormatFailed);
        return -1;
    }
    // exec_mysql_query gets the already resolved handle, so it does not open a second connection.
    return exec_mysql_query(connection, query.c_str(), out);
}

// connection, or null (having closed it) when it carries a MySQL error.
MYSQL* closedOnError(MYSQL* connection) {
    // mysql_errno reports the last call on the handle; after tavro_db_connect_ex that is the SET
    // NAMES query.
    if (connection && mysql_errno(connection) != 0) {
        mysql_close(connection);
        return nullptr;
    }
    return connection;
}

}  // namespace

void MysqlClose::operator()(MYSQL* connection) const { mysql_close(connection); }

MYSQL* tavro_db_connect_raw_ex(char* error, size_t size) {
    AdminPassword password;
    if (!password.read(error, size)) return nullptr;
    // mysql_init with null allocates the handle, so its only failure is memory, reported as
    // ENOMEM.
    MYSQL* connection = mysql_init(nullptr);
    if (!connection) {
        putError(error, size, "Unable to initialize MySQL connection structure: %s", strerror(ENOMEM));
        errno = ENOMEM;
        return nullptr;
    }
    // Read and write share one timeout setting and the connect timeout has its own, both in
    // seconds from kvo.conf with defaults.
    const unsigned connectTimeout = kvoConfGetSeconds(kPanelDbConnectTimeoutSetting, kPanelDbConnectTimeoutDefault);
    const unsigned queryTimeout = kvoConfGetSeconds(kPanelDbQueryTimeoutSetting, kPanelDbQueryTimeoutDefault);
    mysql_options(connection, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_options(connection, MYSQL_OPT_READ_TIMEOUT, &queryTimeout);
    mysql_options(connection, MYSQL_OPT_WRITE_TIMEOUT, &queryTimeout);
    // Port 0 and a null socket leave the client library's defaults for localhost.
    if (!mysql_real_connect(connection, kHost, kUser, password.text(), kDatabase, 0, nullptr, 0)) {
        putError(error, size, "Unable to connect to Tavro Database: %s", mysql_error(connection));
        mysql_close(connection);
        return nullptr;
    }
    return connection;
}

MYSQL* tavro_db_connect_raw(char* error, size_t size) {
    return closedOnError(tavro_db_connect_raw_ex(error, size));
}

MYSQL* tavro_db_connect_ex(char* error, size_t size) {
    MYSQL* connection = tavro_db_connect_raw(error, size);
    if (!connection) return nullptr;
    // The handle is returned even when SET NAMES fails; the error text is filled and the pending
    // mysql_errno lets tavro_db_connect turn it into null.
    if (mysql_query(connection, "SET NAMES utf8") != 0) {
        unsigned number = mysql_errno(connection);
        if (number != 0)
            putError(error, size, "DB error (%s) %u: %s", "set names query", number, mysql_error(connection));
        else
            putError(error, size, "DB error (%s): unknown error", "set names query");
    }
    return connection;
}

MYSQL* tavro_db_connect(char* error, size_t size) { return closedOnError(tavro_db_connect_ex(error, size)); }

MYSQL* db_connect_nothrow(char* error, size_t size) { return tavro_db_connect(error, size); }

MYSQL* db_connect() {
    char error[kConnectErrorSize] = "";
    MYSQL* connection = db_connect_nothrow(error, sizeof error);
    // Only db_connect logs the failure; db_connect_nothrow and sharedConnection leave it to their
    // callers.
    if (!connection) messlog2(0, 0, "%s", error);
    return connection;
}

MYSQL* sharedConnection() {
    char error[kConnectErrorSize] = "";
    // The error text is discarded, so a failure here stays silent and the lookups that then get
    // null report their own.
    return db_connect_nothrow(error, sizeof error);
}

PanelSession::PanelSession() : outer_(gSession) { gSession = this; }

PanelSession::~PanelSession() { gSession = outer_; }

PanelSession* PanelSession::current() { return gSession; }

MYSQL* PanelSession::connection(MYSQL* (*open)()) {
    // Nested sessions delegate upward, so only the outermost opens and holds the connection; inner
    // ones never do.
    if (outer_) return outer_->connection(open);  // an operation inside another: one connection
    // A failed open leaves connection_ empty, so the next call tries to open again.
    if (!connection_) connection_.reset(open());
    return connection_.get();
}

MYSQL* operationConnection(MYSQL* (*open)(), MysqlHandle& own_r) {
    if (PanelSession* session = PanelSession::current()) return session->connection(open);
    // Without a session the caller's own_r owns the handle and closes it at the end of the
    // caller's scope.
    own_r.reset(open());
    return own_r.get();
}

MYSQL* quietConnection(MysqlHandle& own_r) { return operationConnection(&sharedConnection, own_r); }

int exec_mysql_query(MYSQL* connection, const char* query, char*** out) {
    MysqlHandle own;
    if (!(connection = connectionOrOwn(connection, own))) return -1;
    MYSQL_RES* result = nullptr;
    // mysql_store_result also returns null for a statement without a result set, which is treated
    // as failure here.
    if (mysql_query(connection, query) != 0 || !(result = mysql_store_result(connection))) {
        tavro_log(TAVRO_LOG_ERR, "Unable to get data from mysql database");
        return -1;
    }
    MysqlResult resultOwner(result);
    // Sized once from the stored result: growing the array row by row costs
    // a walk to its end per row, quadratic in a domain of 100,000 mail names.
    const my_ulonglong count = mysql_num_rows(result);
    // calloc of count plus one slots leaves the last pointer zero as the terminator; zero rows
    // allocate nothing.
    StringArray rows(count ? static_cast<char**>(calloc(count + 1, sizeof(char*))) : nullptr);
    auto outOfMemory = [&] {
        tavro_log(TAVRO_LOG_ERR, "System error: %s\n", strerror(ENOMEM));
        tavro_log(TAVRO_LOG_ERR, "Query error: %s", mysql_error(connection));
        return -1;
    };
    if (count && !rows) return outOfMemory();
    size_t n = 0;
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
        // Rows whose first column is NULL take no slot; the n == count check stops writing past
        // the array should more rows arrive than mysql_num_rows reported.
        if (!row[0] || n == count) continue;  // a NULL names nothing
        if (!(rows.get()[n] = strdup(row[0]))) return outOfMemory();
        ++n;
    }
    *out = n ? rows.release() : nullptr;
    return 0;
}

int get_domaliases_by_domain(MYSQL* connection, char*** out, const char* domain) {
    // lookup has already logged the cause; this line adds which domain failed.
    if (lookup(connection, kDomainAliasesQuery, {domain}, out) < 0) {
        tavro_log(TAVRO_LOG_ERR, "Unable to get domain aliases from database for: %s", domain);
        return -1;
    }
    return 0;
}

int get_aliases_by_mailname(MYSQL* connection, char*** out, const char* mailname, const char* domain) {
    if (lookup(connection, kMailAliasesQuery, {mailname, domain}, out) < 0) {
        tavro_log(TAVRO_LOG_ERR, "Unable to get aliases for mailname: %s@%s", mailname, domain);
        return -1;
    }
    return 0;
}

int get_mailnames_by_domain(MYSQL* connection, char*** out, const char* domain) {
    if (lookup(connection, kMailnamesQuery, {domain}, out) < 0) {
        tavro_log(TAVRO_LOG_ERR, "Unable to get mailnames from domain: %s", domain);
        return -1;
    }
    return 0;
}

namespace {

// A char** lookup's rows moved into out_r.
template <class Lookup>
int intoVector(std::vector<std::string>& out_r, Lookup lookup) {
    out_r.clear();
    char** raw = nullptr;
    // Rows are copied whatever rc is; a failed lookup leaves raw null, so out_r stays empty and -1
    // is returned.
    const int rc = lookup(&raw);
    StringArray rows(raw);
    for (char** row = rows.get(); row && *row; ++row) out_r.emplace_back(*row);
    return rc < 0 ? -1 : 0;
}

}  // namespace

int get_domaliases_by_domain(MYSQL* connection, std::vector<std::string>& out_r, const std::string& domain) {
    return intoVector(out_r, [&](char*** out) { return get_domaliases_by_domain(connection, out, domain.c_str()); });
}

int get_aliases_by_mailname(MYSQL* connection, std::vector<std::string>& out_r, const std::string& mailname,
                            const std::string& domain) {
    return intoVector(out_r, [&](char*** out) {
        return get_aliases_by_mailname(connection, out, mailname.c_str(), domain.c_str());
    });
}

int get_mail_aliases_by_domain(MYSQL* connection, MailAliasesByMailname& out, const char* domain) {
    MysqlHandle own;
    if (!(connection = connectionOrOwn(connection, own))) {
        tavro_log(TAVRO_LOG_ERR, "Unable to get mail aliases for domain: %s", domain);
        return -1;
    }
    std::string query;
    MYSQL_RES* result = nullptr;
    // Every failure branch falls through to the final log line, so the domain is named once at the
    // end; only the success path returns inside.
    if (!buildQuery(connection, kDomainMailAliasesQuery, {domain}, query)) {
        tavro_log(TAVRO_LOG_ERR, kQueryFormatFailed);
    } else if (mysql_query(connection, query.c_str()) != 0 || !(result = mysql_store_result(connection))) {
        tavro_log(TAVRO_LOG_ERR, "Unable to get data from mysql database");
    } else {
        MysqlResult resultOwner(result);
        try {
            // out is cleared only after the query has succeeded, so a failed query leaves the
            // caller's previous contents.
            out.clear();
            while (MYSQL_ROW row = mysql_fetch_row(result))
                if (row[0] && row[1]) out[row[0]].emplace_back(row[1]);
            return 0;
        } catch (const std::bad_alloc&) {
            tavro_log(TAVRO_LOG_ERR, "System error: %s\n", strerror(ENOMEM));
        }
    }
    tavro_log(TAVRO_LOG_ERR, "Unable to get mail aliases for domain: %s", domain);
    return -1;
}

int get_domain_addresses(MYSQL* connection, DomainAddresses& out_r, const std::string& domain) {
    MysqlHandle own;
    // One connection for both queries; a failed one is reported by the lookup.
    if (!connection) connection = quietConnection(own);
    out_r.mailAliases.clear();
    out_r.mailnames.clear();
    char** mailnames = nullptr;
    if (get_mailnames_by_domain(connection, &mailnames, domain.c_str()) < 0) return -1;
    StringArray owner(mailnames);
    for (char** name = mailnames; name && *name; ++name) out_r.mailnames.emplace_back(*name);
    // A domain without mail names skips the alias query, so it needs just one round trip.
    if (out_r.mailnames.empty()) return 0;
    // An alias failure is -2, not -1, so callers can still use the names already in out_r.
    return get_mail_aliases_by_domain(connection, out_r.mailAliases, domain.c_str()) < 0 ? -2 : 0;
}

int get_domain_by_domainalias(MYSQL* connection, std::string* out, const char* alias) {
    char** rows = nullptr;
    if (lookup(connection, kDomainByAliasQuery, {alias}, &rows) < 0) {
        tavro_log(TAVRO_LOG_ERR, "Unable to get domain by domainalias: %s", alias);
        return -1;
    }
    StringArray owner(rows);
    try {
        // Only the first row counts; without a match *out keeps whatever it held before.
        if (rows && rows[0]) *out = rows[0];
    } catch (const std::bad_alloc&) {
        tavro_log(TAVRO_LOG_ERR, "Unable to get domain by domainalias: %s", alias);
        return -1;
    }
    return 0;
}

const char* get_dom_Limit(const char* domainId, const char* limitName, MYSQL* connection) {
    // Static storage keeps the returned pointer valid after return, until the next call overwrites
    // it.
    static char value[4096];
    MysqlHandle own;
    // report is false because this function logs its own failure through messlog2 instead of
    // tavro_log.
    if (!(connection = connectionOrOwn(connection, own, false))) {
        messlog2(0, 0, "Unable to connect to the mysql database\n");
        return nullptr;
    }
    std::string query;
    if (!buildQuery(connection, kDomainLimitQuery, {domainId, limitName}, query)) {
        messlog2(0, 0, "Unable to query domain limit %s: %s\n", limitName, kQueryFormatFailed);
        return nullptr;
    }
    MYSQL_RES* result = nullptr;
    if (mysql_query(connection, query.c_str()) != 0 || !(result = mysql_store_result(connection))) {
        messlog_plain(0, "Unable to query domain limit %s: %s\n", limitName, mysql_error(connection));
        return nullptr;
    }
    MysqlResult resultOwner(result);
    // Cleared before reading, so a domain without the limit returns an empty string, not the
    // previous call's value.
    value[0] = '\0';
    MYSQL_ROW row = mysql_fetch_row(result);
    if (row && row[0]) {
        // Values longer than 4095 bytes are cut; the explicit terminator covers strncpy not
        // writing one when it fills the buffer.
        strncpy(value, row[0], sizeof value - 1);
        value[sizeof value - 1] = '\0';
    }
    return value;
}

char* mysql_escape_mail_entity(MYSQL* connection, const char* name) {
    // The name is converted to ASCII before escaping, so a non-ASCII domain matches in its ASCII
    // form in the database.
    tavro::FreeOwner<> ascii(idn_toascii(name));
    if (!ascii) {
        messlog_plain(0, "idn_toascii(%s) failed: %s", name, idn_strerror(idn_errno));
        return nullptr;
    }
    size_t len = strlen(ascii.get());
    // Worst case every byte escaped plus the terminator, as in escapeValue.
    char* escaped = static_cast<char*>(malloc(len * 2 + 1));
    if (!escaped) {
        messlog2(0, 0, "unable to allocate memory to properly escape %s", name);
        return nullptr;
    }
    // An escape failure is reported with the same text as an allocation failure, and the caller
    // gets null either way.
    if (mysql_real_escape_string(connection, escaped, ascii.get(), len) == static_cast<unsigned long>(-1)) {
        free(escaped);
        messlog2(0, 0, "unable to allocate memory to properly escape %s", name);
        return nullptr;
    }
    return escaped;
}

bool build_mail_entity_query(MYSQL* connection, const char* format, const char* name, std::string& query_r) {
    // Adapts the malloc'd result of mysql_escape_mail_entity to the escape signature buildQuery
    // expects by copying it into out.
    auto escapeEntity = [](MYSQL* c, const char* entity, std::string& out) {
        tavro::FreeOwner<> escaped(mysql_escape_mail_entity(c, entity));
        if (!escaped) return false;
        out = escaped.get();
        return true;
    };
    // The format is filled by the same substitution loop as the other lookups, so a second %s
    // stays literal.
    return buildQuery(connection, format, {name}, query_r, escapeEntity);
}
