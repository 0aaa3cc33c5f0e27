/*
 * Writes the SPF checker's policy files, one value per file. update_spf checks all four values
 * before writing anything. It then passes each value that is not null, in argument order, to
 * update_spf_file_and_parameter. That function locks the path, clears leftover temporaries and
 * writes the value into a new temporary file. It then commits the temporary file over the path.
 */
#include "companions/spf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "util/errors.h"
#include "util/files.h"
#include "util/lock.h"
#include "util/log.h"
#include "util/names.h"

namespace {

struct SpfParameter {
    const char* name;  // as named in messages
    const char* path;
};

// The order must match update_spf's arguments, because values[i] is paired with kParameters[i] for
// both its message name and its path.
const SpfParameter kParameters[] = {
    {"spf_behavior", tavro::mail::spf::kBehaviorFile},
    {"spf_rules", tavro::mail::spf::kRulesFile},
    {"spf_guess", tavro::mail::spf::kGuessFile},
    {"spf_exp", tavro::mail::spf::kExpFile},
};

// A new file gets the mode an ordinary created file would have had.
constexpr mode_t kNewFileMode = 0644;

// Declared first in update_spf_file_and_parameter, the lock is released only after the temporary
// file is committed or discarded.
struct LockRelease {
    void operator()(file_lock_t* lock) const { rm_lock(lock); }
};
using LockPtr = std::unique_ptr<file_lock_t, LockRelease>;

}  // namespace

int update_spf_file_and_parameter(const char* path, const char* value) {
    LockPtr lock(mk_lock(path, 1));
    if (!is_locked(lock.get())) {
        messlog_plain(0, "Unable to open file %s for writing: %s", path, "cannot lock it");
        return -1;
    }
    tavro::removeKilledTemporaries(std::string(path) + ".");
    std::unique_ptr<tavro::TmpFile> out;
    try {
        out = std::make_unique<tavro::TmpFile>(std::string(path) + ".");
    } catch (const tavro::SystemError& e) {
        messlog_plain(0, "Unable to open file %s for writing: %s", path, std::strerror(e.code()));
        return -1;
    }
    // A file created now is not left with the temporary file's 0600.
    if (::access(path, F_OK) != 0 && ::fchmod(out->fd(), kNewFileMode) != 0) {
        messlog_plain(0, "Unable to open file %s for writing: %s", path, std::strerror(errno));
        return -1;
    }
    *out << value;
    try {
        out->commit(path);
    } catch (const tavro::SystemError& e) {
        messlog_plain(0, "Unable to close file %s: %s", path, std::strerror(e.code()));
        return -1;
    }
    return 0;
}

int update_spf(const char* behavior, const char* rules, const char* guess, const char* exp) {
    const char* const values[] = {behavior, rules, guess, exp};
    // All values are validated before the first write, so a bad value leaves every file unchanged.
    for (std::size_t i = 0; i < std::size(values); ++i) {
        if (values[i] && !tavro::isSingleLineText(values[i])) {
            messlog_plain(0, "Invalid value for '%s': line breaks and control characters are not allowed",
                          kParameters[i].name);
            return -1;
        }
    }
    // A failure stops the loop with earlier files already replaced. For example, if the rules file
    // fails, behavior holds its new value while guess and exp keep their old ones.
    for (std::size_t i = 0; i < std::size(values); ++i) {
        if (!values[i]) continue;
        if (update_spf_file_and_parameter(kParameters[i].path, values[i]) != 0) {
            messlog_plain(0, "Unable to update '%s' parameter", kParameters[i].name);
            return -1;
        }
    }
    return 0;
}
