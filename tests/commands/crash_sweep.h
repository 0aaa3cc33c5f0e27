// The crash sweep: boxwarden killed with SIGKILL at one of its own system
// calls (strace's fault injection on the real binary), then the world read
// back and the same command run again. A kill point passes when everything
// stays readable and the rerun leaves the world an uninterrupted run leaves.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "commands/stress_support.h"

namespace cmdtest::crash {

// The files the panel hands over (a key, an attachment); a command that
// stores one removes it.
inline const std::string kUploads = "/tmp/uploads";

// Every directory a writing command may change. The world is saved and
// restored as a whole; the lock directory only so no run sees another's.
inline const std::vector<std::string> kWorldDirs = {
    kTavro, "/var/qmail", "/opt/kvo", "/etc/kvo", "/etc/kvo-spf", "/etc/domainkeys", "/etc/courier-imap",
    "/etc/postfix", "/var/lib/tavro", "/usr/lib/tavro-9.0", "/var/lock/files", kUploads};
inline const std::string kSaved = "/tmp/crash-sweep";

inline void copyTree(const std::string& from, const std::string& to) {
    fs::create_directories(to);
    const RunResult r = boxwarden::test::runProgram({"/bin/cp", "-a", from + "/.", to});
    if (r.status != 0) throw std::runtime_error("cp " + from + ": " + r.err);
}

inline void emptyDir(const std::string& dir) {
    if (!fs::exists(dir)) return;
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
}

// Every entry under dir (not dir itself) with its mode, owner, size and
// modification time: two equal prints are the same tree for this sweep,
// since cp -a keeps the times and every write moves them.
inline std::string statPrint(const std::string& dir) {
    std::vector<std::string> lines;
    if (!fs::exists(dir)) return "";
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        lstat(entry.path().c_str(), &st);
        lines.push_back(entry.path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) +
                        ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

inline std::map<std::string, std::string>& savedPrints() {
    static std::map<std::string, std::string> prints;
    return prints;
}

inline void saveWorld() {
    fs::remove_all(kSaved);
    savedPrints().clear();
    for (const std::string& dir : kWorldDirs)
        if (fs::exists(dir)) {
            copyTree(dir, kSaved + dir);
            savedPrints()[dir] = statPrint(dir);
        }
}

// Whether the world is still the saved one (locks aside).
inline bool unchanged() {
    for (const std::string& dir : kWorldDirs)
        if (dir != "/var/lock/files" && statPrint(dir) != savedPrints()[dir]) return false;
    return true;
}

// Copies back only the directories that changed.
inline void restoreWorld() {
    for (const std::string& dir : kWorldDirs) {
        if (statPrint(dir) == savedPrints()[dir]) continue;
        emptyDir(dir);
        if (fs::exists(kSaved + dir)) copyTree(kSaved + dir, dir);
    }
}

// The Postfix tools a killed run may have left running, as orphans.
inline void waitForOrphans() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        int left = 0;
        for (const char* name : {"postmap", "postconf", "postalias", "postsuper"})
            left += boxwarden::test::processesNamed(name);
        if (left == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("a tool left by the killed run is still running:\n" +
                             boxwarden::test::processList());
}

inline Env panelEnv(const Env& env) {
    Env full = {{"KVO_PASSWORD", boxwarden::test::kUnset}, {"KVO_CRYPTED_PASSWORD", boxwarden::test::kUnset}};
    for (const auto& [k, v] : env) full[k] = v;
    return full;
}

inline std::vector<std::string> under(std::vector<std::string> prefix, const std::vector<std::string>& args) {
    prefix.push_back(BOXWARDEN_BIN);
    prefix.insert(prefix.end(), args.begin(), args.end());
    return prefix;
}

// One uninterrupted run under strace: its result and the names of its own
// system calls in order (its children are not traced: the kill points are
// boxwarden's).
struct Recording {
    RunResult result;
    std::vector<std::string> calls;
};

inline Recording record(const std::vector<std::string>& args, const Env& env) {
    const std::string trace = kSaved + ".trace";
    Recording rec;
    rec.result = boxwarden::test::runProgram(
        under({"/usr/bin/strace", "-qq", "-e", "signal=none", "-o", trace, "--"}, args), panelEnv(env));
    static const std::regex call(R"(^([a-z_0-9]+)\()");
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, call)) rec.calls.push_back(m[1]);
    }
    fs::remove(trace);
    return rec;
}

// Runs the command killed at its point-th system call (1-based). Returns
// whether the kill happened: a run whose calls differ from the recording
// may end before it.
inline bool runKilledAt(const std::vector<std::string>& args, const Env& env, const Recording& rec, size_t point) {
    const std::string& name = rec.calls.at(point - 1);
    const auto nth = std::count(rec.calls.begin(), rec.calls.begin() + point, name);
    const RunResult r = boxwarden::test::runProgram(
        under({"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", "trace=" + name, "-e",
               "inject=" + name + ":signal=KILL:when=" + std::to_string(nth), "--"},
              args),
        panelEnv(env));
    waitForOrphans();
    return r.status == 128 + SIGKILL;
}

// Handler names end in six random characters ("10-spam-AbC123"), chosen
// anew by every run that registers one; the world compares them without.
inline std::string withoutRandomNames(const std::string& text) {
    static const std::regex handlerName(R"(((^|[/ ])[0-9]+-[A-Za-z0-9_.-]+-)[A-Za-z0-9]{6}\b)");
    return std::regex_replace(text, handlerName, "$1XXXXXX");
}

// Small regular files by path, for telling a torn file from a whole one.
inline std::map<std::string, std::string> textFiles() {
    std::map<std::string, std::string> out;
    for (const std::string& dir : kWorldDirs) {
        if (dir == kTavro || dir == "/var/lock/files" || !fs::exists(dir)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            if (entry.is_regular_file() && !entry.is_symlink() && entry.file_size() < 65536)
                out[entry.path()] = boxwarden::test::readFile(entry.path());
    }
    return out;
}

// The tables in the table directory: "hash:<path>" of every <name>.db but
// the credentials database.
inline std::vector<std::string> tables() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(kTavro)) {
        const std::string path = entry.path();
        if (entry.path().extension() == ".db" && path != kAuthDb)
            out.push_back("hash:" + path.substr(0, path.size() - 3));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A tool's answer about files, remembered by the files' bytes: most kill
// points leave a table or configuration as it was before or after, and
// asking postmap, sqlite3 or postconf again would cost most of the sweep.
inline std::string fileKey(const std::string& path) {
    if (!fs::exists(path)) return "-";
    const std::string bytes = boxwarden::test::readFile(path);
    return std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
}

inline RunResult remembered(const std::string& key, const std::vector<std::string>& command) {
    static std::map<std::string, RunResult> answers;
    const auto it = answers.find(key);
    if (it != answers.end()) return it->second;
    return answers[key] = boxwarden::test::runProgram(command);
}

// postmap's dump, sorted (a hash table's order depends on how it was built).
inline RunResult tableDump(const std::string& table) {
    RunResult r = remembered("postmap " + table + " " + fileKey(table.substr(5) + ".db"),
                             {"/usr/sbin/postmap", "-s", table});
    std::vector<std::string> rows;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    std::sort(rows.begin(), rows.end());
    r.out.clear();
    for (const std::string& row : rows) r.out += "  " + row + "\n";
    return r;
}

// A query of the credentials database. A kill inside a write leaves a hot
// journal, which any reader that may write rolls back: the query then runs
// on a copy of the database and its journal, so the rerun finds what the
// kill left (a reader of boxwarden's own that cannot roll it back fails the
// rerun), and the answer is never remembered.
inline RunResult credentials(const std::string& query) {
    if (fs::exists(kAuthDb + "-journal")) {
        const std::string copy = "/tmp/crash-sweep-auth/passwd.db";
        fs::remove_all(fs::path(copy).parent_path());
        fs::create_directories(fs::path(copy).parent_path());
        fs::copy_file(kAuthDb, copy);
        fs::copy_file(kAuthDb + "-journal", copy + "-journal");
        return boxwarden::test::runProgram({"/usr/bin/sqlite3", "-separator", " ", copy, query});
    }
    return remembered("sqlite " + query + " " + fileKey(kAuthDb),
                      {"/usr/bin/sqlite3", "-separator", " ", kAuthDb, query});
}

inline RunResult postconf(const std::string& flag) {
    return remembered("postconf " + flag + fileKey("/etc/postfix/main.cf") + fileKey("/etc/postfix/master.cf"),
                      {"/usr/sbin/postconf", flag});
}

// The world as one text: every tree (modes, owners, small files), every
// table's dump, the credentials rows and the Postfix configuration.
// Caches that are rebuilt on any doubt (the tables' indexes) count by name
// only.
inline std::string world() {
    std::string out;
    for (const std::string& dir : kWorldDirs) {
        if (dir == kTavro || dir == "/etc/postfix" || dir == "/var/lock/files") continue;
        out += tree(dir);
    }
    out += "table directory:\n";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(kTavro)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) out += "  " + n + "\n";
    for (const std::string& t : tables()) out += t + ":\n" + tableDump(t).out;
    if (fs::exists(kAuthDb))
        out += "auth domains:\n" + credentials("SELECT name, status FROM domains ORDER BY 1").out + "auth users:\n" +
               credentials("SELECT u.name || '@' || d.name, coalesce(u.userPassword, '-'), "
                           "coalesce(u.cmusaslsecretPLAIN, '-'), u.status FROM users u JOIN domains d "
                           "ON d.id = u.dom_id ORDER BY 1").out;
    for (const char* file : {"/etc/postfix/main.cf", "/etc/postfix/master.cf"})
        out += std::string(file) + ":\n" + (fs::exists(file) ? boxwarden::test::readFile(file) : "(none)\n");
    out += "postfix directory:\n";
    names.clear();
    for (const auto& entry : fs::directory_iterator("/etc/postfix")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) out += "  " + n + "\n";
    return withoutRandomNames(out);
}

// What Postfix, the IMAP server's credentials lookup and the panel could
// not read after a kill: a table postmap cannot dump, a credentials
// database that fails its integrity check, a configuration postconf
// rejects, and any small file whose content is neither what it was before
// the command nor what the command makes of it (a torn write).
inline std::vector<std::string> unreadable(const std::map<std::string, std::string>& before,
                                           const std::map<std::string, std::string>& after) {
    std::vector<std::string> out;
    for (const std::string& t : tables()) {
        const RunResult r = tableDump(t);
        if (r.status != 0 || !r.err.empty()) out.push_back(t + ": " + r.err);
    }
    if (fs::exists(kAuthDb)) {
        const RunResult r = credentials("PRAGMA integrity_check");
        if (r.status != 0 || r.out != "ok\n") out.push_back(kAuthDb + ": " + r.out + r.err);
    }
    for (const char* flag : {"-n", "-M"}) {
        const RunResult r = postconf(flag);
        if (r.status != 0 || !r.err.empty()) out.push_back(std::string("postconf ") + flag + ": " + r.err);
    }
    // A moved or newly named file is whole when its content is one the
    // world held before or after; files in a Maildir's tmp are temporary.
    static const std::regex temporary(R"((\.rewrite\.|\.[A-Za-z0-9]{6}$|master\.cf[A-Za-z0-9]{6}$|\.tmp$))");
    std::set<std::string> whole;
    for (const auto* world : {&before, &after})
        for (const auto& [path, text] : *world) whole.insert(withoutRandomNames(text));
    for (const auto& [path, text] : textFiles()) {
        const fs::path p(path);
        if (p.parent_path().filename() == "tmp" || (std::regex_search(p.filename().string(), temporary) &&
                                                    !before.count(path) && !after.count(path)))
            continue;
        // Postfix's configuration changes in several whole steps (one
        // postconf -e each); postconf itself judged it above.
        if (p.parent_path() == "/etc/postfix") continue;
        // The mark a mail name's rename carries until it is finished.
        if (p.filename() == ".renaming" && std::count(text.begin(), text.end(), '\n') == 2) continue;
        if (!whole.count(withoutRandomNames(text)))
            out.push_back(path + " holds what the world held neither before nor after: [" + text + "]");
    }
    return out;
}

// Every path in the world.
inline std::set<std::string> paths() {
    std::set<std::string> out;
    for (const std::string& dir : kWorldDirs)
        if (fs::exists(dir))
            for (const auto& entry : fs::recursive_directory_iterator(dir)) out.insert(entry.path());
    return out;
}

// Files named as the stores name their temporary files that the world
// after an uninterrupted run (known) does not hold.
inline std::vector<std::string> temporaries(const std::set<std::string>& known) {
    std::vector<std::string> out;
    for (const std::string& dir : kWorldDirs) {
        if (dir == "/var/lock/files") continue;
        for (const std::string& f : leftovers(dir))
            if (!known.count(f)) out.push_back(f);
    }
    for (const std::string& f : paths())
        if (f.size() > 4 && f.compare(f.size() - 4, 4, ".tmp") == 0 && !known.count(f)) out.push_back(f);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The lines of two texts that differ, for a failure message.
inline std::string difference(const std::string& expected, const std::string& found) {
    const Comparison c = compareItems(lines("", expected), lines("", found));
    std::string out = c.describe();
    return out.size() > 3000 ? out.substr(0, 3000) + "...\n" : out;
}

}  // namespace cmdtest::crash
