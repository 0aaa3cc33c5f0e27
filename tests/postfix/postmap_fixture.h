// Shared by the table tests: a scratch table built with the real postmap, a
// wrapper that logs (and may break) postmap calls, and ways to look at the
// result without going through the code under test.
#pragma once

#include <dirent.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/sandbox_env.h"

namespace boxwarden::test {

inline const std::string kDir = "/var/spool/postfix/tavro";
inline const std::string kTablePath = kDir + "/t";
inline const std::string kTable = "hash:" + kTablePath;
// A copy of the real postmap, still reachable while a wrapper covers it.
inline const std::string kRealPostmap = "/tmp/real-postmap";
inline const std::string kCallLog = "/tmp/postmap-calls";

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void copyRealPostmap() {
    if (!std::filesystem::exists(kRealPostmap))
        std::filesystem::copy_file("/usr/sbin/postmap", kRealPostmap);
}

// Builds the table at path from text, as its only content, and removes the
// text source as the store never keeps one.
inline void makeTable(const std::string& path, const std::string& text) {
    copyRealPostmap();
    std::filesystem::remove(path + ".db");
    writeFile(path, text);
    const RunResult r = runProgram({kRealPostmap, "hash:" + path});
    std::filesystem::remove(path);
    if (r.status != 0) throw std::runtime_error("postmap: " + r.err);
}

inline std::map<std::string, std::string> dumpTable(const std::string& table) {
    copyRealPostmap();
    const RunResult r = runProgram({kRealPostmap, "-s", table});
    if (r.status != 0) throw std::runtime_error("postmap -s: " + r.err);
    std::map<std::string, std::string> records;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        records[line.substr(0, tab)] = tab == std::string::npos ? "" : line.substr(tab + 1);
    }
    return records;
}

inline std::set<std::string> dirEntries(const std::string& dir) {
    std::set<std::string> names;
    // A table's index (".index") is the store's own and stays; its journal
    // files and any other leftover are listed.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (name.size() > 6 && name.compare(name.size() - 6, 6, ".index") == 0) continue;
        names.insert(name);
    }
    return names;
}

inline int waitStatus(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Covers postmap with a script that logs its arguments (and the lines it is
// fed) to kCallLog, runs prelude, then hands over to the real postmap.
class PostmapWrapper {
public:
    explicit PostmapWrapper(const std::string& prelude)
        : override_((copyRealPostmap(), std::string("/usr/sbin/postmap")),
                    "echo \"$*\" >> " + kCallLog + "\n" + prelude + "\n" +
                        "case \"$1 $2\" in\n"
                        "  '-r -i'|'-d -') tee -a " + kCallLog + " | " + kRealPostmap + " \"$@\" ;;\n"
                        "  *) exec " + kRealPostmap + " \"$@\" ;;\n"
                        "esac") {
        std::filesystem::remove(kCallLog);
    }
    std::string calls() const { return readFile(kCallLog); }

private:
    ToolOverride override_;
};

}  // namespace boxwarden::test
