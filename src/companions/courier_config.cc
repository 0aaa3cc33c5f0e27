/*
 * Rewrites variable assignments in Courier's four variable files, then restarts Courier.
 * edit_courier_files checks the whole request list first. It then builds each file's path and
 * passes it to editFile, stopping at the first failure. editFile locks the file and copies it line
 * by line into a temporary file, replacing or dropping each assignment a request takes. It appends
 * the requested assignments it never met and commits the temporary file over the original. The
 * set_* functions build a null-terminated request list, and the restart happens only after the
 * editing returned 0.
 */
#include "companions/courier_config.h"

#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "util/errors.h"
#include "util/files.h"
#include "panel/kvo_conf.h"
#include "util/lock.h"
#include "util/log.h"
#include "util/names.h"
#include "panel/rc_script.h"

namespace {

// Courier's variable files, edited in this order.
const char* const kCourierFiles[] = {"imapd", "imapd-ssl", "pop3d", "pop3d-ssl"};
constexpr const char* kCourierService = "courier-imap";
constexpr const char* kRestartAction = "restart";
// editFile checks the path plus the six-character temporary suffix against this limit.
constexpr std::size_t kMaxPath = 4096;
// Requests compared with each line, and looked at when appending.
constexpr int kComparedRequests = 30;
// Sizes the applied bitset and bounds the append loop; takingRequest returns only indexes below
// kComparedRequests, so each index it returns fits in the bitset.
constexpr int kAppendedRequests = 31;
// POPLOCK_TIME is written as a plain decimal integer, for example 600.
constexpr const char* kPoplockTimeFormat = "%d";
constexpr const char* kOn = "1";

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// LockPtr is declared before the input and temporary file in editFile, so the lock is released
// last, after both are closed or committed.
struct LockRelease {
    void operator()(file_lock_t* lock) const { rm_lock(lock); }
};
using LockPtr = std::unique_ptr<file_lock_t, LockRelease>;

// Only non-empty runs of ASCII letters, digits and underscores pass. "POPLOCK_TIME" passes, while
// "" or "A=B" fails, so a name cannot bring '=' or whitespace into its line.
bool isVariableName(const char* name) {
    if (!*name) return false;
    for (const char* p = name; *p; ++p)
        if (!((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_'))
            return false;
    return true;
}

// A name or value that would break its line, or add a second one, refuses
// the whole list before any file changes.
bool checkRequests(const courier_param_t* requests) {
    for (const courier_param_t* r = requests; r->name; ++r) {
        if (!isVariableName(r->name)) {
            messlog_plain(0, "Invalid Courier variable name '%s'\n", r->name);
            return false;
        }
        // Only SET values are checked; a null value is allowed and is written as empty.
        if (r->mode == COURIER_PARAM_SET && r->value && !tavro::isSingleLineText(r->value)) {
            messlog_plain(0, "Invalid value for Courier variable %s: line breaks and control characters are not allowed\n",
                          r->name);
            return false;
        }
    }
    return true;
}

// Index of the request that takes line, -1 for none; overflow is set when
// the search ran past the requests that are compared.
int takingRequest(const courier_param_t* requests, const char* line, bool& overflow) {
    // A line is taken only when it starts with the name directly followed by '='. For the request
    // POPAUTH, "POPAUTH=0" matches, but "POPAUTH_X=1", " POPAUTH=1" and "#POPAUTH=1" do not.
    overflow = false;
    for (int i = 0; requests[i].name; ++i) {
        if (i >= kComparedRequests) {
            overflow = true;
            return -1;
        }
        const courier_param_t& r = requests[i];
        // Requests with any other mode never take a line, so their variables are copied unchanged.
        if (r.mode != COURIER_PARAM_SET && r.mode != COURIER_PARAM_REMOVE) continue;
        const std::size_t n = std::strlen(r.name);
        if (std::strncmp(line, r.name, n) == 0 && line[n] == '=') return i;
    }
    return -1;
}

void writeAssignment(std::ostream& out, const courier_param_t& r) {
    // A null value gives an empty assignment such as "RELAYCLIENT=".
    out << r.name << '=' << (r.value ? r.value : "") << '\n';
}

// Rewrites one file. 0 also when the file does not exist; -1 on failure.
int editFile(const std::string& path, const courier_param_t* requests) {
    if (path.size() + std::strlen(".XXXXXX") >= kMaxPath) {
        messlog_plain(0, "File path too long %s\n", path.c_str());
        return -1;
    }
    // The lock is taken before the file is read, so the copy and the commit happen under it.
    LockPtr lock(mk_lock(path.c_str(), 1));
    if (!is_locked(lock.get())) {
        messlog_plain(0, "Unable to lock %s\n", path.c_str());
        return -1;
    }
    errno = 0;
    FilePtr in(std::fopen(path.c_str(), "re"));
    if (!in) {
        messlog_plain(0, "Unable to open %s: %s\n", path.c_str(), std::strerror(errno));
        // Any open failure, not only a missing file, is logged and returns 0, so
        // edit_courier_files goes on to the next file.
        return 0;
    }
    tavro::removeKilledTemporaries(path + ".");
    std::unique_ptr<tavro::TmpFile> out;
    try {
        out = std::make_unique<tavro::TmpFile>(path + ".");
    } catch (const tavro::SystemError& e) {
        messlog_plain(0, "Unable to create temporary file for %s: %s\n", path.c_str(), std::strerror(e.code()));
        return -1;
    }

    // Marks the requests whose variable has been seen. The first line taken by a SET request
    // becomes the new assignment, and later lines for it are dropped; lines taken by a REMOVE
    // request are all dropped. For example, "POPAUTH=0" then "POPAUTH=2" with SET POPAUTH 1 yields
    // a single "POPAUTH=1".
    std::bitset<kAppendedRequests> applied;
    bool endsInNewline = true;
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t length;
    errno = 0;
    while ((length = getline(&line, &capacity, in.get())) >= 0) {
        bool overflow = false;
        const int taken = takingRequest(requests, line, overflow);
        // This is logged again for each line that no compared request takes while the list is too
        // long.
        if (overflow) messlog_plain(0, "Too many variables specified, tail is ignored\n");
        if (taken < 0) {
            out->write(line, length);
            // Records whether the last copied line ended in a newline, so that an appended
            // assignment does not join it.
            endsInNewline = length > 0 && line[length - 1] == '\n';
            continue;
        }
        const courier_param_t& r = requests[taken];
        if (r.mode == COURIER_PARAM_SET && !applied[taken]) {
            writeAssignment(*out, r);
            endsInNewline = true;
        }
        applied[taken] = true;
    }
    std::free(line);
    if (!endsInNewline) *out << '\n';
    // Appends the SET requests whose variable never appeared in the file.
    for (int i = 0; i < kAppendedRequests && requests[i].name; ++i)
        if (requests[i].mode == COURIER_PARAM_SET && !applied[i]) writeAssignment(*out, requests[i]);

    // The read error is taken before flush, which may change errno.
    const int readError = std::ferror(in.get()) ? errno : 0;
    out->flush();
    if (readError || out->fail()) {
        const int saved = readError ? readError : errno;
        messlog_plain(0, "Unable to write temporary file content for %s: %s\n", path.c_str(),
                 saved ? std::strerror(saved) : "");
        return -1;
    }
    // Closes the original before the temporary file replaces it.
    in.reset();
    try {
        // Keeps the replaced file's owner and mode.
        out->commit(path);
    } catch (const tavro::SystemError& e) {
        messlog_plain(0, "Unable to move changed file to its location %s: %s\n", path.c_str(),
                 std::strerror(e.code()));
        return -1;
    }
    return 0;
}

}  // namespace

// With no root setting, "/" is used. The files are edited in kCourierFiles order, and files edited
// before a failing one stay changed.
int edit_courier_files(const courier_param_t* requests) {
    if (!checkRequests(requests)) return -1;
    const char* root = kvoConfGetDefaultByIndex(COURIER_IMAP_ROOT_D);
    for (const char* file : kCourierFiles) {
        const std::string path = std::string(root ? root : "/") + "/etc/courier-imap/" + file;
        if (editFile(path, requests) != 0) return -1;
    }
    return 0;
}

int set_courier_params_list(const courier_param_t* requests) {
    if (edit_courier_files(requests) != 0) return -1;
    return restart_daemon(kCourierService, kRestartAction);
}

int set_courier_params(int relayclient, int popauth, int poplockTime, int shortnames) {
    namespace courier = tavro::mail::courier;
    // Sixteen bytes hold any int in decimal, sign and terminator included.
    char seconds[16];
    std::snprintf(seconds, sizeof seconds, kPoplockTimeFormat, poplockTime);
    // Two terminating entries follow the fixed ones, so that slot 3 can be filled while slot 4
    // still ends the list. For example, poplockTime 600 sets POPLOCK_TIME=600, 0 removes it, and
    // -1 leaves slot 3 null so that the list ends after SHORTNAMES.
    courier_param_t requests[] = {
        {courier::kRelayClient, relayclient ? COURIER_PARAM_SET : COURIER_PARAM_REMOVE, nullptr},
        {courier::kPopAuth, popauth ? COURIER_PARAM_SET : COURIER_PARAM_REMOVE, kOn},
        {courier::kShortNames, shortnames ? COURIER_PARAM_SET : COURIER_PARAM_REMOVE, kOn},
        {nullptr, 0, nullptr},
        {nullptr, 0, nullptr},
    };
    if (poplockTime >= 0)
        requests[3] = {courier::kPoplockTime, poplockTime > 0 ? COURIER_PARAM_SET : COURIER_PARAM_REMOVE, seconds};
    return set_courier_params_list(requests);
}

int set_courier_shortnames_params(int shortnames) {
    const courier_param_t requests[] = {
        {tavro::mail::courier::kShortNames, shortnames ? COURIER_PARAM_SET : COURIER_PARAM_REMOVE, kOn},
        {nullptr, 0, nullptr},
    };
    return set_courier_params_list(requests);
}
