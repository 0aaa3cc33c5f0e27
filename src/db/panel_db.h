// Read access to the panel's MySQL database: connecting as "admin" with the
// password from the admin password file and the lookups of domain aliases,
// mail names and mail aliases (db/credentials_fanout.h applies them to the
// credentials). Plain functions: 0 success, -1 failure after tavro_log
// (level 3); names are always escaped as values on the open connection;
// never writes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// First line of this file is the admin password; it is never shown.
inline constexpr const char kAdminPasswordFile[] = "/etc/kvo/.kvo.shadow";

// The client library's connection handle; its header stays out of here.
typedef struct st_mysql MYSQL;

// Owning handle for a connection from the functions below.
struct MysqlClose {
    void operator()(MYSQL* connection) const;
};
using MysqlHandle = std::unique_ptr<MYSQL, MysqlClose>;

// Connecting. The error text goes into error (size bytes); null on failure.
MYSQL* tavro_db_connect_raw_ex(char* error, size_t size);
MYSQL* tavro_db_connect_raw(char* error, size_t size);
// The above plus "SET NAMES utf8"; a failed SET NAMES still returns the handle.
MYSQL* tavro_db_connect_ex(char* error, size_t size);
// As tavro_db_connect_ex, but a handle with an error pending is closed: null.
MYSQL* tavro_db_connect(char* error, size_t size);
MYSQL* db_connect_nothrow(char* error, size_t size);
// tavro_db_connect with a warning (messlog2) on failure.
MYSQL* db_connect();
// A connection for a series of lookups, or null without a word: the lookups
// given null then connect on their own and report a failure as they do.
MYSQL* sharedConnection();
// The live session's connection (open() opens it when it has none), or else
// a connection from open() kept in own_r; null when open() fails.
MYSQL* operationConnection(MYSQL* (*open)(), MysqlHandle& own_r);
// operationConnection(sharedConnection, own_r): no warning when it fails.
MYSQL* quietConnection(MysqlHandle& own_r);

// One panel-database connection for the lookups of one operation. While a
// session lives (a nested one shares the outermost's), every lookup and
// connection below that is given or makes no connection of its own uses the
// session's, opened by the first of them; an open that fails is reported by
// that lookup as without a session and tried again by the next. Closed when
// the session ends, so nothing outlives the operation.
class PanelSession {
public:
    PanelSession();
    ~PanelSession();
    PanelSession(const PanelSession&) = delete;
    PanelSession& operator=(const PanelSession&) = delete;

    // The innermost live session, or null.
    static PanelSession* current();
    // The session's connection, opened by open (db_connect or
    // sharedConnection) when there is none yet; null when that fails.
    MYSQL* connection(MYSQL* (*open)());

private:
    MysqlHandle connection_;
    PanelSession* outer_;
};

// Runs query on connection (or on a connection of its own when null) and
// returns the first column of every row in *out (null when no row).
int exec_mysql_query(MYSQL* connection, const char* query, char*** out);

// Lookups; connection may be null (a connection of its own is used).
int get_domaliases_by_domain(MYSQL* connection, char*** out, const char* domain);
int get_aliases_by_mailname(MYSQL* connection, char*** out, const char* mailname, const char* domain);
int get_mailnames_by_domain(MYSQL* connection, char*** out, const char* domain);
// The mail aliases of every mail name of a domain, by mail name, each list in
// the order MySQL returns it: one query where a pass over the domain's mail
// names would otherwise ask get_aliases_by_mailname once per name.
using MailAliasesByMailname = std::unordered_map<std::string, std::vector<std::string>>;
int get_mail_aliases_by_domain(MYSQL* connection, MailAliasesByMailname& out, const char* domain);
// The same lookups into a vector (cleared first): 0, or -1 after logging.
int get_domaliases_by_domain(MYSQL* connection, std::vector<std::string>& out_r, const std::string& domain);
int get_aliases_by_mailname(MYSQL* connection, std::vector<std::string>& out_r, const std::string& mailname,
                            const std::string& domain);
// Every address of a domain's mail names: the names, and the mail aliases of
// each, read on one connection (the caller's, or one of its own).
struct DomainAddresses {
    std::vector<std::string> mailnames;  // in the order MySQL returns them
    MailAliasesByMailname mailAliases;   // local parts by mail name
    // Calls visit(local part, mail name, is a mail alias) for each mail
    // alias of every mail name, then for the name itself; stops at the first
    // visit returning false (and returns false).
    template <class Visit>
    bool forEachAddress(Visit visit) const {
        for (const std::string& mailname : mailnames) {
            const auto found = mailAliases.find(mailname);
            if (found != mailAliases.end())
                for (const std::string& local : found->second)
                    if (!visit(local, mailname, true)) return false;
            if (!visit(mailname, mailname, false)) return false;
        }
        return true;
    }
};
// 0; -1 when the mail names could not be read (out_r empty); -2 when their
// mail aliases could not (out_r holds the names only). The lookups log.
int get_domain_addresses(MYSQL* connection, DomainAddresses& out_r, const std::string& domain);
// Stores the domain of an alias in *out; untouched when there is none.
int get_domain_by_domainalias(MYSQL* connection, std::string* out, const char* alias);

// The value of one limit of the domain with id domainId (a static buffer,
// overwritten by the next call); "" when the domain has no such limit, null
// (after a warning) when the database cannot be asked.
const char* get_dom_Limit(const char* domainId, const char* limitName, MYSQL* connection);

// name in ASCII (IDNA) and escaped as a MySQL string value, malloc'd; null
// after a warning when it cannot be converted.
char* mysql_escape_mail_entity(MYSQL* connection, const char* name);
// format with its "%s" replaced by name as mysql_escape_mail_entity gives it;
// false after that function's warning (or when out of memory).
bool build_mail_entity_query(MYSQL* connection, const char* format, const char* name, std::string& query_r);
