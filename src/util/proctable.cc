/*
 * Walks /proc, taking every directory whose name is all digits as a process. It reads only the
 * files the request bits name and hands one process_info_t to the callback, stopping when the
 * callback returns below 1. A single RecordStorage serves every process, so the string pointers in
 * a record point into it and are overwritten by the next process's reads. A read failure for one
 * process, such as one that exited or denies access, skips only that process. findProcessByPath is
 * one such scan, stopping at the first exe link equal to the path.
 */
#include "util/proctable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "util/log.h"
#include "util/unique_fd.h"
#include "util/raii.h"

namespace {

// readExe rejects a link target that fills this buffer, so the process is skipped.
constexpr size_t kMaxPath = 4096;  // longer paths are skipped
constexpr const char* kProcRoot = "/proc";

// pid from a /proc entry name made only of decimal digits, or 0.
pid_t pidOf(const char* name) {
    // Empty names, ".", ".." and "self" all give 0, the first through this test and the rest
    // through the digit check.
    if (*name == '\0') return 0;
    long value = 0;
    for (const char* p = name; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        value = value * 10 + (*p - '0');
        // Stops past 2^31-1 so the value fits pid_t: "99999999999" gives 0 and is skipped.
        if (value > 0x7fffffff) return 0;
    }
    return static_cast<pid_t>(value);
}

bool isDirectory(const struct dirent* entry) {
    // Some filesystems report DT_UNKNOWN; lstat then decides without following a link such as
    // /proc/self.
    if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
    std::string path = std::string(kProcRoot) + "/" + entry->d_name;
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The whole content of a /proc file; false when it cannot be read.
bool readProcFile(const std::string& path, std::string* content) {
    // The file is read to end of file rather than by its size, since /proc files report a size of
    // 0.
    tavro::UniqueFd fd(tavro::retryEintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd) return false;
    content->clear();
    char chunk[4096];
    for (;;) {
        ssize_t n = tavro::retryEintr([&] { return read(fd.get(), chunk, sizeof chunk); });
        // A failed read returns false; content may already hold part of the file.
        if (n < 0) return false;
        if (n == 0) return true;
        content->append(chunk, static_cast<size_t>(n));
    }
}

// Storage behind one record's strings, reused from process to process.
struct RecordStorage {
    std::string exe;
    std::string name;
    std::string cmdline;
    std::vector<char*> argv;
    std::string text;
};

bool readExe(const std::string& dir, RecordStorage& s) {
    char buf[kMaxPath];
    // readlink writes no NUL; a result of sizeof buf may be cut short, so it is refused.
    ssize_t n = readlink((dir + "/exe").c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return false;
    s.exe.assign(buf, static_cast<size_t>(n));
    return true;
}

bool readCmdline(const std::string& dir, RecordStorage& s) {
    if (!readProcFile(dir + "/cmdline", &s.cmdline)) return false;
    s.argv.clear();
    // Makes sure the last argument is terminated, so every argv entry is a C string inside
    // cmdline. "ls\0-l\0" gives {"ls", "-l", null}; an empty cmdline gives only the null.
    if (!s.cmdline.empty() && s.cmdline.back() != '\0') s.cmdline += '\0';
    for (size_t start = 0; start < s.cmdline.size();) {
        s.argv.push_back(&s.cmdline[start]);
        // find returns the NUL ending the current argument; one past it is the next argument.
        start = s.cmdline.find('\0', start) + 1;
    }
    s.argv.push_back(nullptr);
    return true;
}

// "pid (name) state ppid ...". The name may itself hold blanks and
// parentheses, so it runs to the last ")".
bool readStat(const std::string& dir, RecordStorage& s, process_info_t& info) {
    if (!readProcFile(dir + "/stat", &s.text)) return false;
    size_t open = s.text.find('(');
    // The last ")" is used: in "12 (a) b) S 1" the name is "a) b", and " S 1" then yields state S
    // (unused) and ppid 1.
    size_t close = s.text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    s.name = s.text.substr(open + 1, close - open - 1);
    char state;
    int ppid;
    if (sscanf(s.text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return false;
    info.ppid = ppid;
    return true;
}

bool readStatus(const std::string& dir, RecordStorage& s, process_info_t& info) {
    if (!readProcFile(dir + "/status", &s.text)) return false;
    bool haveUid = false, haveGid = false;
    size_t pos = 0;
    // Stops once both lines are found. Of the four ids on each line, the fourth is read but not
    // kept.
    while (pos < s.text.size() && !(haveUid && haveGid)) {
        size_t end = s.text.find('\n', pos);
        if (end == std::string::npos) end = s.text.size();
        std::string line = s.text.substr(pos, end - pos);
        int a, b, c, d;
        if (sscanf(line.c_str(), "Uid: %d %d %d %d", &a, &b, &c, &d) == 4) {
            info.uid = a, info.euid = b, info.suid = c;
            haveUid = true;
        } else if (sscanf(line.c_str(), "Gid: %d %d %d %d", &a, &b, &c, &d) == 4) {
            info.gid = a, info.egid = b, info.sgid = c;
            haveGid = true;
        }
        pos = end + 1;
    }
    return haveUid && haveGid;
}

}  // namespace

int iterateProcesses(int bits, process_callback_t callback, void* context) {
    tavro::DirOwner proc(opendir(kProcRoot));
    if (!proc) {
        tavro_log(TAVRO_LOG_ERR, "unable to open %s filesystem: %s\n", kProcRoot, strerror(errno));
        return -1;
    }
    RecordStorage storage;
    // An empty scan, or one where every process is skipped, returns 1.
    int result = 1;
    while (const struct dirent* entry = readdir(proc.get())) {
        pid_t pid = pidOf(entry->d_name);
        if (pid == 0 || !isDirectory(entry)) continue;

        process_info_t info{};
        info.pid = pid;
        const std::string dir = std::string(kProcRoot) + "/" + entry->d_name;
        // A process that vanished or hides its files is skipped.
        if ((bits & PROCINFO_EXE) && !readExe(dir, storage)) continue;
        if ((bits & PROCINFO_ARGV) && !readCmdline(dir, storage)) continue;
        if ((bits & (PROCINFO_NAME | PROCINFO_PPID)) && !readStat(dir, storage, info)) continue;
        if ((bits & (PROCINFO_UIDS | PROCINFO_GIDS)) && !readStatus(dir, storage, info)) continue;
        // Pointers are set only after every requested read succeeded; unrequested fields keep the
        // zero and null values of info{}.
        if (bits & PROCINFO_EXE) info.exe = &storage.exe[0];
        if (bits & PROCINFO_ARGV) info.argv = storage.argv.data();
        if (bits & (PROCINFO_NAME | PROCINFO_PPID)) info.name = &storage.name[0];

        result = callback(&info, context);
        // Any result below 1 ends the scan and is what iterateProcesses returns.
        if (result < 1) break;
    }
    return result;
}

pid_t findProcessByPath(const char* path) {
    struct Search {
        const char* path;
        pid_t found;
    } search{path, -1};
    if (!path) return -1;
    int rc = iterateProcesses(
        PROCINFO_EXE,
        [](process_info_t* info, void* context) -> int {
            auto* s = static_cast<Search*>(context);
            if (strcmp(info->exe, s->path) != 0) return 1;
            s->found = info->pid;
            return 0;
        },
        &search);
    // -1 both when /proc cannot be opened and when no process matched.
    return rc < 0 ? -1 : search.found;
}
