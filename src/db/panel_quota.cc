/*
 * Reads a domain's default mailbox limit, and the mail names that rely on it, from the panel
 * database. Each public function takes a connection from connectPanel, which may keep its own in
 * the local MysqlHandle for the length of the call. It then builds its query from a format string
 * and the domain name with build_mail_entity_query, runs it and reads a stored result. readQuota
 * converts every quota text, and the -1 it gives for absent or unparsable text means "no limit"
 * for a domain and "follows the default" for a mail name.
 */
#include "db/panel_quota.h"

#include <mysql.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "db/mysql_result.h"
#include "db/panel_db.h"
#include "util/log.h"

namespace {

const char kMboxQuotaLimit[] = "mbox_quota";

const char kDomainIdQuery[] = "SELECT id FROM domains WHERE name='%s'";
const char kMailnameQuotasQuery[] =
    "SELECT m.mail_name, m.mbox_quota FROM mail m, domains d WHERE d.id = m.dom_id AND d.name='%s' ";

// "%lld" of text; unreadable or absent text counts as -1 (no limit).
long long readQuota(const char* text) {
    long long value;
    // sscanf must convert exactly one number, and leading digits are enough: "10MB" reads as 10,
    // while "MB" reads as -1.
    if (!text || sscanf(text, "%lld", &value) != 1) return -1;
    return value;
}

// The operation's panel connection, or one of its own kept in own_r.
MYSQL* connectPanel(MysqlHandle& own_r) {
    MYSQL* const connection = operationConnection(&db_connect, own_r);
    if (!connection) messlog2(0, 0, "unable to connect to MySQL");
    return connection;
}

}  // namespace

int get_domain_mbox_quota(const char* domain, long long* quota_r) {
    MysqlHandle own;
    MYSQL* const connection = connectPanel(own);
    if (!connection) return 0;
    std::string query;
    if (!build_mail_entity_query(connection, kDomainIdQuery, domain, query)) return 0;
    if (mysql_query(connection, query.c_str()) != 0) {
        messlog_plain(0, "Unable to query domain ID: %s", mysql_error(connection));
        return 0;
    }
    MysqlResult result(mysql_store_result(connection));
    if (!result) {
        messlog_plain(0, "Unable to get domain ID query result: %s", mysql_error(connection));
        return 0;
    }
    // Only the first row is used; a missing row and a NULL id both count as an unknown domain.
    MYSQL_ROW row = mysql_fetch_row(result.get());
    if (!row || !row[0]) {
        messlog_plain(0, "No such domain %s", domain);
        return 0;
    }
    // An empty limit text is passed on as null, so it reads as -1, no limit, just like a
    // non-numeric one.
    const char* limit = get_dom_Limit(row[0], kMboxQuotaLimit, connection);
    // A limit that could not be read is not "no limit".
    if (!limit) return 0;
    *quota_r = readQuota(*limit ? limit : nullptr);
    return 1;
}

int get_mailnames_following_default_quota(const char* domain, std::vector<std::string>* names_r) {
    MysqlHandle own;
    MYSQL* const connection = connectPanel(own);
    if (!connection) return 0;
    std::string query;
    if (!build_mail_entity_query(connection, kMailnameQuotasQuery, domain, query)) return 0;
    MysqlResult result;
    // Because of ||, mysql_store_result runs only after a successful query; either failure logs
    // the same message with the connection's error.
    if (mysql_query(connection, query.c_str()) != 0 ||
        !(result = MysqlResult(mysql_store_result(connection)))) {
        messlog_plain(0, "Unable to query mailnames: %s", mysql_error(connection));
        return 0;
    }
    try {
        names_r->clear();
        // A NULL or unparsable quota also reads as -1, so such mail names count as following the
        // default; rows with a NULL name are skipped.
        while (MYSQL_ROW row = mysql_fetch_row(result.get()))
            if (row[0] && readQuota(row[1]) == kPanelQuotaFollowsDefault) names_r->push_back(row[0]);
    } catch (const std::bad_alloc&) {
        messlog2(0, 0, "Unable to query mailnames: %s", "out of memory");
        return 0;
    }
    return 1;
}
