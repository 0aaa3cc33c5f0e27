// The panel's runtime configuration: a reentrant reader for files of
// "NAME value" lines, and the process-wide accessors over /etc/kvo/kvo.conf
// with the compiled-in default of every variable known by index. Nothing else
// in the program reads kvo.conf; the file is loaded once and never reloaded.
#pragma once

#include <cstdint>
#include <memory>

// Path of the panel's configuration file.
inline constexpr const char* KVO_CONF_PATH = "/etc/kvo/kvo.conf";

// Variables known by index (row numbers of the table of defaults). Rows 0 and
// 29 are sentinels bounding the enumeration, not real settings.
enum KvoConfIndex {
    KVO_CONF_MIN_INDEX = 0,
    TAVRO_MAILNAMES_D = 1,
    COURIER_IMAP_ROOT_D = 2,
    RBLSMTPD = 3,
    CLIENT_PHP_BIN = 4,
    LIB_CRYPTO_PATH = 5,
    LIB_SSL_PATH = 6,
    AWSTATS_DOC_D = 7,
    AWSTATS_TOOLS_D = 8,
    AWSTATS_BIN_D = 9,
    AWSTATS_ETC_D = 10,
    CATALINA_HOME = 11,
    MAILMAN_VAR_D = 12,
    MAILMAN_ROOT_D = 13,
    PGSQL_DATA_D = 14,
    PGSQL_BIN_D = 15,
    MYSQL_BIN_D = 16,
    MYSQL_VAR_D = 17,
    WEB_STAT = 18,
    DUMP_D = 19,
    DUMP_TMP_D = 20,
    NAMED_RUN_ROOT_D = 21,
    FTPD_CONF_INC = 22,
    HTTPD_SERVICE = 23,
    HTTPD_LOG_D = 24,
    HTTPD_INCLUDE_D = 25,
    HTTPD_CONF_D = 26,
    HTTPD_VHOSTS_D = 27,
    PRODUCT_ROOT_D = 28,
    KVO_CONF_MAX_INDEX = 29,
    KVO_CONF_VARIABLES = 30  // number of rows
};

// One variable; both strings are owned by the table.
struct conf_pair_t {
    char* name;
    char* value;
};

// One loaded file. Allocate zeroed (calloc or conf_new_r) and release with
// conf_free_r, which frees the record itself too.
struct conf_r_t {
    conf_pair_t* entries;  // owned; the first `count` slots are in use
    uint32_t capacity;     // slots allocated in entries
    uint32_t count;        // slots in use; names are unique
    int32_t sorted;        // 1: entries ascend by strcmp of name (binary search allowed)
};

// Parses path into table. 0 on success, -1 with errno set on failure.
// Malformed lines are skipped; every message goes to tavro_log at level 12.
int conf_read_file_r(const char* path, conf_r_t* table);
// The value stored for name (owned by the table), or null.
const char* conf_get_r(const char* name, const conf_r_t* table);
// Inserts or replaces a copy of name/value. 0, or -1 with errno ENOMEM.
int conf_set_r(const char* name, const char* value, conf_r_t* table);
// Ensures a free slot exists. 0, or -1 with errno ENOMEM.
int conf_init_r(conf_r_t* table);
// Sorts the entries by name if needed and marks the table sorted.
void conf_finalize_r(conf_r_t* table);
// Frees every entry, the entry array and the record itself; accepts null.
void conf_free_r(conf_r_t* table);
// A zeroed table record, or null when out of memory.
conf_r_t* conf_new_r();

// Owning handle for a table record.
struct ConfTableFree {
    void operator()(conf_r_t* table) const { conf_free_r(table); }
};
using ConfTable = std::unique_ptr<conf_r_t, ConfTableFree>;

// Process-wide accessors. Results point into storage owned by this module,
// valid until the process ends; never free or modify them.

// The value written in kvo.conf for any name, or null (absent or unreadable).
const char* kvoConfGet(const char* name);
// The file's value of a known variable (index 0-29), or null.
const char* kvoConfGetByIndex(int index);
// The file's value, else the compiled-in default. Null only for a bad index.
const char* kvoConfGetDefaultByIndex(int index);
// The name and the compiled-in default of a known variable (index 0-29),
// whatever the file says; null for a bad index. For the documentation.
const char* kvoConfName(int index);
const char* kvoConfCompiledDefault(int index);
// kvoConfGetDefaultByIndex of a known variable given by name; an unknown name
// is reported as a warning and gives null.
const char* kvoConfGetDefault(const char* name);
// A time limit written in kvo.conf as a whole number of seconds from 1 to
// 86400; fallback when absent or anything else.
unsigned kvoConfGetSeconds(const char* name, unsigned fallback);
