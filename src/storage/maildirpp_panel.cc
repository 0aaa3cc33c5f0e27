// Mailbox quotas that follow the domain's default: the default comes from the
// panel database (the domain's "mbox_quota" limit, the mail names whose own
// panel quota is -1), the files are written by store_mbox_quota.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "db/panel_db.h"
#include "storage/maildirpp.h"
#include "util/log.h"

namespace {

const char kMboxQuotaLimit[] = "mbox_quota";
// A panel quota of -1 means "follow the domain's default".
const long long kFollowsDefault = -1;

// An escaped name placed into a query; owns the malloc'd escape.
using Escaped = std::unique_ptr<char, decltype(&free)>;

// "%lld" of text; unreadable or absent text counts as -1 (no limit).
long long readQuota(const char* text) {
    long long value;
    if (!text || sscanf(text, "%lld", &value) != 1) return -1;
    return value;
}

MysqlHandle connectPanel() {
    MysqlHandle connection(db_connect());
    if (!connection) messlog2(0, 0, "unable to connect to MySQL");
    return connection;
}

}  // namespace

int rm_mbox_quota(const char* domain, const char* mailname) {
    MysqlHandle connection = connectPanel();
    if (!connection) return 0;
    Escaped escaped(mysql_escape_mail_entity(connection.get(), domain), free);
    if (!escaped) return 0;
    std::string query = std::string("SELECT id FROM domains WHERE name='") + escaped.get() + "'";
    if (mysql_query(connection.get(), query.c_str()) != 0) {
        messlog_plain(0, "Unable to query domain ID: %s", mysql_error(connection.get()));
        return 0;
    }
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> result(mysql_store_result(connection.get()),
                                                                     mysql_free_result);
    if (!result) {
        messlog_plain(0, "Unable to get domain ID query result: %s", mysql_error(connection.get()));
        return 0;
    }
    MYSQL_ROW row = mysql_fetch_row(result.get());
    if (!row || !row[0]) {
        messlog_plain(0, "No such domain %s", domain);
        return 0;
    }
    const char* limit = get_dom_Limit(row[0], kMboxQuotaLimit, connection.get());
    // A limit that could not be read is not "no limit": nothing is written.
    if (!limit) return 0;
    return store_mbox_quota(domain, mailname, readQuota(*limit ? limit : nullptr));
}

int store_default_mbox_quota(const char* domain, long long quota) {
    MysqlHandle connection = connectPanel();
    if (!connection) return 0;
    Escaped escaped(mysql_escape_mail_entity(connection.get(), domain), free);
    if (!escaped) return 0;
    std::string query =
        std::string("SELECT m.mail_name, m.mbox_quota FROM mail m, domains d WHERE d.id = m.dom_id AND d.name='") +
        escaped.get() + "' ";
    MYSQL_RES* stored = nullptr;
    if (mysql_query(connection.get(), query.c_str()) != 0 || !(stored = mysql_store_result(connection.get()))) {
        messlog_plain(0, "Unable to query mailnames: %s", mysql_error(connection.get()));
        return 0;
    }
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> result(stored, mysql_free_result);
    while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
        if (!row[0] || readQuota(row[1]) != kFollowsDefault) continue;
        if (!store_mbox_quota(domain, row[0], quota)) {
            messlog2(0, 0, "unable to set default mbox quota for domain '%s' (processing '%s')", domain, row[0]);
            return 0;
        }
    }
    return 1;
}
