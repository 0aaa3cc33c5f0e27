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
    if (!text || sscanf(text, "%lld", &value) != 1) return -1;
    return value;
}

MysqlHandle connectPanel() {
    MysqlHandle connection(db_connect());
    if (!connection) messlog2(0, 0, "unable to connect to MySQL");
    return connection;
}

}  // namespace

int get_domain_mbox_quota(const char* domain, long long* quota_r) {
    MysqlHandle connection = connectPanel();
    if (!connection) return 0;
    std::string query;
    if (!build_mail_entity_query(connection.get(), kDomainIdQuery, domain, query)) return 0;
    if (mysql_query(connection.get(), query.c_str()) != 0) {
        messlog_plain(0, "Unable to query domain ID: %s", mysql_error(connection.get()));
        return 0;
    }
    MysqlResult result(mysql_store_result(connection.get()));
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
    // A limit that could not be read is not "no limit".
    if (!limit) return 0;
    *quota_r = readQuota(*limit ? limit : nullptr);
    return 1;
}

int get_mailnames_following_default_quota(const char* domain, std::vector<std::string>* names_r) {
    MysqlHandle connection = connectPanel();
    if (!connection) return 0;
    std::string query;
    if (!build_mail_entity_query(connection.get(), kMailnameQuotasQuery, domain, query)) return 0;
    MysqlResult result;
    if (mysql_query(connection.get(), query.c_str()) != 0 ||
        !(result = MysqlResult(mysql_store_result(connection.get())))) {
        messlog_plain(0, "Unable to query mailnames: %s", mysql_error(connection.get()));
        return 0;
    }
    try {
        names_r->clear();
        while (MYSQL_ROW row = mysql_fetch_row(result.get()))
            if (row[0] && readQuota(row[1]) == kPanelQuotaFollowsDefault) names_r->push_back(row[0]);
    } catch (const std::bad_alloc&) {
        messlog2(0, 0, "Unable to query mailnames: %s", "out of memory");
        return 0;
    }
    return 1;
}
