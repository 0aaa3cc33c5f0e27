/*
 * Reads files of "NAME value" lines into a growable array of owned name/value pairs and answers
 * lookups from it, and keeps one such table loaded from kvo.conf for the whole process. The reader
 * fills a table through conf_set_r, which appends unsorted and replaces duplicates.
 * conf_finalize_r then sorts it once so that conf_get_r can binary-search, while an unsorted table
 * is scanned linearly. The process-wide accessors load kvo.conf on the first lookup, cache results
 * per index in a small array, and fall back to compiled-in defaults indexed by KvoConfIndex.
 */
#include "panel/kvo_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "util/log.h"

namespace {

// The reader's messages are diagnostics for callers that raise the log
// threshold; a missing or odd kvo.conf is normal for the program.
constexpr int kConfLogLevel = TAVRO_LOG_DEBUG;
// The size of the first allocation and the smallest step of each growth.
constexpr uint32_t kInitialSlots = 20;

bool isCSpace(unsigned char c) {
    // The C locale's isspace set (space, tab, newline, vertical tab, form feed, carriage return),
    // independent of the current locale.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool isNameChar(unsigned char c) {
    // Names are ASCII letters, digits and underscore; any other character ends the name.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

int cmp_conf(const void* a, const void* b) {
    // qsort and bsearch both order pairs by this name comparison, so the two must share it.
    return strcmp(static_cast<const conf_pair_t*>(a)->name, static_cast<const conf_pair_t*>(b)->name);
}

// Releases the line buffer and the stream on every way out of the reader.
struct LineReader {
    FILE* file = nullptr;
    char* line = nullptr;
    size_t size = 0;
    ~LineReader() {
        int saved = errno;  // callers report the errno of the failure, not of the cleanup
        free(line);
        if (file) fclose(file);
        errno = saved;
    }
};

// Parses one line in place. Returns 1 with name/value set for a definition,
// 0 for a blank, comment or malformed line (malformed ones are logged).
int parseLine(char* line, char** name_r, char** value_r) {
    char* p = line;
    while (isCSpace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0' || *p == '#') return 0;

    char* name = p;
    while (isNameChar(static_cast<unsigned char>(*p))) ++p;
    // A name must be followed by whitespace, so "FOO=bar" stops at '=' and is logged as malformed,
    // as is a line beginning with '='.
    if (!isCSpace(static_cast<unsigned char>(*p))) {
        tavro_log(kConfLogLevel, "Invalid variable definition %s\nExpected a space after variable name\n", name);
        return 0;
    }
    char* nameEnd = p;
    while (isCSpace(static_cast<unsigned char>(*p))) ++p;
    // A name followed only by spaces or a comment has no value.
    if (*p == '\0' || *p == '#') {
        tavro_log(kConfLogLevel, "Invalid variable definition %s\nExpected a value", name);
        return 0;
    }
    char* value = p;
    // end starts after the first value character, so a value keeps at least one character; for "
    // ROOT_D   /var/x  # c\n" the scan stops at '#' and trimming leaves "/var/x", so a value can
    // never contain '#'.
    char* end = value + 1;
    while (*end != '\0' && *end != '#') ++end;
    while (end > value + 1 && isCSpace(static_cast<unsigned char>(end[-1]))) --end;
    *end = '\0';
    *nameEnd = '\0';
    *name_r = name;
    *value_r = value;
    return 1;
}

}  // namespace

conf_r_t* conf_new_r() {
    // calloc leaves entries null and both counts zero, the state conf_init_r treats as never
    // allocated.
    return static_cast<conf_r_t*>(calloc(1, sizeof(conf_r_t)));
}

int conf_init_r(conf_r_t* table) {
    // A fresh record gets its first array here, and the empty table counts as sorted.
    if (!table->entries) {
        table->entries = static_cast<conf_pair_t*>(calloc(kInitialSlots, sizeof(conf_pair_t)));
        if (!table->entries) {
            table->capacity = 0;
            errno = ENOMEM;
            return -1;
        }
        table->capacity = kInitialSlots;
        table->count = 0;
        table->sorted = 1;
        return 0;
    }
    // Growth happens only when every slot is taken, so after this returns 0 the slot at index
    // count is free.
    if (table->count < table->capacity) return 0;

    // Doubles the capacity but adds at least kInitialSlots: at capacity 20 with count 20, max(40,
    // 40) gives 40 slots.
    uint64_t wanted = std::max<uint64_t>(uint64_t(table->capacity) * 2, uint64_t(table->count) + kInitialSlots);
    conf_pair_t* grown = nullptr;
    // These limits keep the 32-bit capacity and the byte count from wrapping; beyond them grown
    // stays null and the call fails as out of memory.
    if (wanted <= std::numeric_limits<uint32_t>::max() &&
        wanted <= std::numeric_limits<size_t>::max() / sizeof(conf_pair_t))
        grown = static_cast<conf_pair_t*>(realloc(table->entries, size_t(wanted) * sizeof(conf_pair_t)));
    // When realloc fails, the old array stays valid and still belongs to the table.
    if (!grown) {
        tavro_log(kConfLogLevel, "Unable to read configuration: %s", strerror(ENOMEM));
        errno = ENOMEM;
        return -1;
    }
    table->entries = grown;
    table->capacity = static_cast<uint32_t>(wanted);
    return 0;
}

int conf_set_r(const char* name, const char* value, conf_r_t* table) {
    // Run before copying so that a free slot exists at index count for an append.
    if (conf_init_r(table) < 0) return -1;
    char* nameCopy = strdup(name);
    char* valueCopy = strdup(value);
    if (!nameCopy || !valueCopy) {
        tavro_log(kConfLogLevel, "Unable to form configuration: %s", strerror(ENOMEM));
        free(nameCopy);
        free(valueCopy);
        errno = ENOMEM;
        return -1;
    }
    // A linear search for the name keeps names unique; on a match only the value is swapped, so
    // the sort order is unchanged.
    for (uint32_t i = 0; i < table->count; ++i) {
        if (strcmp(table->entries[i].name, nameCopy) == 0) {
            free(table->entries[i].value);
            table->entries[i].value = valueCopy;
            free(nameCopy);
            return 0;
        }
    }
    table->entries[table->count].name = nameCopy;
    table->entries[table->count].value = valueCopy;
    ++table->count;
    // An append may break the order, so lookups scan linearly until conf_finalize_r sorts again.
    table->sorted = 0;
    return 0;
}

const char* conf_get_r(const char* name, const conf_r_t* table) {
    if (!table || !table->entries || !name) return nullptr;
    if (table->sorted) {
        // cmp_conf reads only the key's name.
        conf_pair_t key{const_cast<char*>(name), nullptr};
        const void* hit = bsearch(&key, table->entries, table->count, sizeof(conf_pair_t), cmp_conf);
        return hit ? static_cast<const conf_pair_t*>(hit)->value : nullptr;
    }
    for (uint32_t i = 0; i < table->count; ++i)
        if (strcmp(table->entries[i].name, name) == 0) return table->entries[i].value;
    return nullptr;
}

void conf_finalize_r(conf_r_t* table) {
    // On a table with no array, only the flag is set.
    if (!table->sorted && table->entries) qsort(table->entries, table->count, sizeof(conf_pair_t), cmp_conf);
    table->sorted = 1;
}

void conf_free_r(conf_r_t* table) {
    if (!table) return;
    for (uint32_t i = 0; i < table->count; ++i) {
        free(table->entries[i].name);
        free(table->entries[i].value);
    }
    free(table->entries);
    free(table);
}

int conf_read_file_r(const char* path, conf_r_t* table) {
    // Allocating first means even an empty file leaves an allocated, sorted table.
    if (conf_init_r(table) < 0) return -1;
    LineReader reader;
    // O_NONBLOCK and a regular file only: a FIFO or a device in the file's
    // place would stall every run at its first lookup.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        int refused = 0;
        if (fstat(fd, &st) != 0) refused = errno;
        else if (!S_ISREG(st.st_mode)) refused = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        // refused holds fstat's errno, or EISDIR for a directory and EINVAL for any other
        // non-regular file; closing here sends the call down the failure path below.
        if (refused) {
            close(fd);
            fd = -1;
            errno = refused;
        }
    }
    // Once fdopen succeeds, the descriptor belongs to the stream, and the LineReader closes both
    // through fclose.
    reader.file = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!reader.file) {
        int saved = errno;
        // fdopen failed, so the descriptor has to be closed here.
        if (fd >= 0) close(fd);
        tavro_log(kConfLogLevel, "unable to open configuration file %s: %s\n", path, strerror(saved));
        errno = saved;
        return -1;
    }
    // errno is cleared before each getline, so its value after the loop comes from getline's stop
    // and not from earlier calls such as conf_set_r.
    errno = 0;
    while (getline(&reader.line, &reader.size, reader.file) >= 0) {
        char* name = nullptr;
        char* value = nullptr;
        // A failed insert ends the read, leaving the pairs added so far in the table, unsorted.
        if (parseLine(reader.line, &name, &value) && conf_set_r(name, value, table) < 0) return -1;
        errno = 0;
    }
    int saved = errno;
    // The table is sorted even when the read failed, so the pairs read so far can be searched.
    conf_finalize_r(table);
    // getline stops on an error without always flagging the stream (an
    // out-of-memory stop does not): only a reached end of file is success.
    if (feof(reader.file) && !ferror(reader.file)) return 0;
    // An error stop that left errno at zero is still reported with a cause.
    if (saved == 0) saved = EIO;
    tavro_log(kConfLogLevel, "Unable to read configuration file: %s", strerror(saved));
    errno = saved;
    return -1;
}

namespace {

// Rows must follow KvoConfIndex order; the first and last rows are the sentinels.
const char* const theKvoConfNames[KVO_CONF_VARIABLES] = {
    "_MIN_POSSIBLE_KVO_CONF_VAR_NAME",
    "TAVRO_MAILNAMES_D",
    "COURIER_IMAP_ROOT_D",
    "RBLSMTPD",
    "CLIENT_PHP_BIN",
    "LIB_CRYPTO_PATH",
    "LIB_SSL_PATH",
    "AWSTATS_DOC_D",
    "AWSTATS_TOOLS_D",
    "AWSTATS_BIN_D",
    "AWSTATS_ETC_D",
    "CATALINA_HOME",
    "MAILMAN_VAR_D",
    "MAILMAN_ROOT_D",
    "PGSQL_DATA_D",
    "PGSQL_BIN_D",
    "MYSQL_BIN_D",
    "MYSQL_VAR_D",
    "WEB_STAT",
    "DUMP_D",
    "DUMP_TMP_D",
    "NAMED_RUN_ROOT_D",
    "FTPD_CONF_INC",
    "HTTPD_SERVICE",
    "HTTPD_LOG_D",
    "HTTPD_INCLUDE_D",
    "HTTPD_CONF_D",
    "HTTPD_VHOSTS_D",
    "PRODUCT_ROOT_D",
    "_MAX_POSSIBLE_KVO_CONF_VAR_NAME",
};

// Parallel to theKvoConfNames, row for row.
const char* const theKvoConfDefaults[KVO_CONF_VARIABLES] = {
    "_MIN_POSSIBLE_KVO_CONF_VAR_VALUE",
    "/var/qmail/mailnames",
    "/",
    "/usr/sbin/rblsmtpd",
    "/opt/kvo/bin/php-cli",
    "/lib/libcrypto.so",
    "/lib/libssl.so",
    "/usr/share/awstats",
    "/usr/share/doc/awstats/examples",
    "/usr/lib/cgi-bin",
    "/etc/awstats",
    "/usr/share/tomcat5.5",
    "/var/lib/mailman",
    "/usr/lib/mailman",
    "/var/lib/postgresql/8.3/main",
    "/usr/lib/postgresql/8.3/bin",
    "/usr/bin",
    "/var/lib/mysql",
    "/usr/bin/webalizer",
    "/var/lib/kvo/dumps",
    "/tmp",
    "/var/named/run-root",
    "/etc/proftpd.include",
    "apache2",
    "/var/log/apache2",
    "/etc/apache2/conf.d",
    "/etc/apache2",
    "/var/www/vhosts",
    "/opt/kvo",
    "_MAX_POSSIBLE_KVO_CONF_VAR_VALUE",
};

// Process-wide state: loaded once, kept until exit.
conf_r_t* theKvoConfHash = nullptr;
// Per-index cache of the file's values; a null slot means not yet looked up or absent from the
// file.
const char* theKvoConfArray[KVO_CONF_VARIABLES];
bool arrayInitialized = false;

void clearIndexCache() {
    // Clears the slots once only; later calls keep what was cached.
    if (arrayInitialized) return;
    for (const char*& slot : theKvoConfArray) slot = nullptr;
    arrayInitialized = true;
}

bool validIndex(int index) {
    return index >= KVO_CONF_MIN_INDEX && index <= KVO_CONF_MAX_INDEX;
}

// Loads kvo.conf unless loaded; a failure is not remembered, so the next
// lookup tries again. 0 when loaded, -1 otherwise.
int autoprepend() {
    if (theKvoConfHash) return 0;
    clearIndexCache();
    // The handle frees a partly read table when the read fails; only after success does
    // theKvoConfHash take ownership.
    ConfTable table(conf_new_r());
    if (!table) {
        messlog2(0, 0, "Not enough memory to allocate Tavro runtime configuration structure\n");
        return -1;
    }
    if (conf_read_file_r(KVO_CONF_PATH, table.get()) < 0) return -1;
    theKvoConfHash = table.release();
    return 0;
}

}  // namespace

const char* kvoConfGet(const char* name) {
    if (autoprepend() < 0) return nullptr;
    return conf_get_r(name, theKvoConfHash);
}

const char* kvoConfGetByIndex(int index) {
    if (!validIndex(index)) return nullptr;
    clearIndexCache();
    // Only non-null results are cached, so a variable missing from the file is looked up again on
    // every call.
    if (!theKvoConfArray[index]) theKvoConfArray[index] = kvoConfGet(theKvoConfNames[index]);
    return theKvoConfArray[index];
}

const char* kvoConfGetDefaultByIndex(int index) {
    if (!validIndex(index)) return nullptr;
    const char* value = kvoConfGetByIndex(index);
    // If kvo.conf lacks HTTPD_VHOSTS_D, index 27 gives that row's compiled-in default.
    return value ? value : theKvoConfDefaults[index];
}

const char* kvoConfName(int index) { return validIndex(index) ? theKvoConfNames[index] : nullptr; }

const char* kvoConfCompiledDefault(int index) { return validIndex(index) ? theKvoConfDefaults[index] : nullptr; }

const char* kvoConfGetDefault(const char* name) {
    if (name) {
        // The closing sentinel row takes no part in the search.
        for (int i = KVO_CONF_MIN_INDEX; i < KVO_CONF_MAX_INDEX; ++i)
            if (strcmp(theKvoConfNames[i], name) == 0) return kvoConfGetDefaultByIndex(i);
    }
    // A lookup miss, not a system error: a stale errno (such as a missing
    // kvo.conf) stays out of the message.
    messlog_plain(0, "variable '%s' isn't found neither in %s nor in compile-time defaults\n",
                  name ? name : "(null)", KVO_CONF_PATH);
    return nullptr;
}

unsigned kvoConfGetSeconds(const char* name, unsigned fallback) {
    const char* text = kvoConfGet(name);
    if (!text) return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = strtoul(text, &end, 10);
    // Rejects trailing text, an empty string, overflow, zero and anything above one day, so "30s"
    // and "0" give fallback while "600" gives 600.
    if (errno != 0 || end == text || *end != '\0' || value == 0 || value > 86400) return fallback;
    return static_cast<unsigned>(value);
}
