// Shared by the concurrency and fault tests of the mail commands: jobs run
// as processes of their own released at one moment, and the world compared
// item by item with what it should be, so a loss or a leftover is counted.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "commands/commands_fixture.h"

namespace cmdtest {

// Runs boxwarden as the panel does (no password unless env gives one) and
// says on stderr what failed; 1 for a failure, 0 for success. For jobs,
// which run in forked processes where no gtest assertion may fire.
inline int attempt(const std::vector<std::string>& args, const Env& env = {}) {
    Env full = {{"KVO_PASSWORD", boxwarden::test::kUnset}, {"KVO_CRYPTED_PASSWORD", boxwarden::test::kUnset}};
    for (const auto& [k, v] : env) full[k] = v;
    const RunResult r = boxwarden::test::runBoxwarden(args, full);
    if (r.status == 0 && r.err.empty()) return 0;
    std::string line;
    for (const std::string& a : args) line += a + " ";
    std::fprintf(stderr, "job: %s-> %d: %s\n", line.c_str(), r.status, r.err.c_str());
    return 1;
}

inline int attemptPanel(const std::string& sql) {
    try {
        PanelDatabase::sql(sql);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "job: panel: %s\n", e.what());
        return 1;
    }
}

// Runs every job in a process of its own, all released at the same moment;
// each job returns how many of its steps failed. Returns the sum, with a
// job that did not exit normally counted as 100 failures. meanwhile runs
// in this process once the jobs are released.
inline int runAtOnce(const std::vector<std::function<int()>>& jobs, const std::function<void()>& meanwhile = {}) {
    int gate[2];
    if (pipe(gate) != 0) throw std::runtime_error("pipe");
    std::fflush(nullptr);
    std::vector<pid_t> pids;
    for (const auto& job : jobs) {
        const pid_t pid = fork();
        if (pid < 0) throw std::runtime_error("fork");
        if (pid == 0) {
            close(gate[1]);
            char c;
            while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
            close(gate[0]);
            const int failed = job();
            std::fflush(nullptr);
            _exit(std::min(failed, 100));
        }
        pids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);  // releases them all
    if (meanwhile) meanwhile();
    int failed = 0;
    for (pid_t pid : pids) {
        const int status = boxwarden::test::waitStatus(pid);
        failed += status < 0 || status > 100 ? 100 : status;
    }
    return failed;
}

// Expected against found, as sets of one-line items.
struct Comparison {
    size_t expected = 0;
    std::vector<std::string> lost;   // expected, not found
    std::vector<std::string> extra;  // found, not expected

    std::string describe() const {
        std::string out;
        for (const std::string& s : lost) out += "  lost:  " + s + "\n";
        for (const std::string& s : extra) out += "  extra: " + s + "\n";
        return out;
    }
};

inline Comparison compareItems(const std::set<std::string>& expected, const std::set<std::string>& found) {
    Comparison c;
    c.expected = expected.size();
    std::set_difference(expected.begin(), expected.end(), found.begin(), found.end(), std::back_inserter(c.lost));
    std::set_difference(found.begin(), found.end(), expected.begin(), expected.end(), std::back_inserter(c.extra));
    return c;
}

inline std::set<std::string> lines(const std::string& prefix, const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.insert(prefix + line);
    return out;
}

inline std::set<std::string> tableItems(const std::string& table) {
    std::set<std::string> out;
    const std::string name = table.substr(table.rfind('/') + 1);
    for (const auto& [k, v] : boxwarden::test::dumpTable(table)) out.insert(name + " " + k + " " + v);
    return out;
}

// Files a writer left behind under dir: the temporary names of the table
// rewrite and of Berkeley DB, and "<file>.XXXXXX" or "master.cfXXXXXX" as
// the other stores make them.
inline std::vector<std::string> leftovers(const std::string& dir) {
    static const std::regex temporary(R"((\.rewrite\.|^__db\.|\.[A-Za-z0-9]{6}$|^master\.cf[A-Za-z0-9]{6}$))");
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (std::regex_search(name, temporary)) out.push_back(entry.path().string());
    }
    return out;
}

// A reader that holds a read transaction on one end of a pipe: SQLite's own
// shell, given its statements one by one.
class HeldReader {
public:
    HeldReader() {
        int in[2], out[2];
        if (pipe(in) || pipe(out)) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
            execl("/usr/bin/sqlite3", "sqlite3", kAuthDb.c_str(), nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        // The select inside the transaction has answered: the read lock is held.
        say("BEGIN;\nSELECT count(*) FROM users;\n");
        char c = 0;
        while (c != '\n' && read(from_, &c, 1) == 1) {
        }
    }
    void release() {
        if (to_ < 0) return;
        say("COMMIT;\n");
        close(to_);
        to_ = -1;
        close(from_);
        boxwarden::test::waitStatus(pid_);
    }
    ~HeldReader() { release(); }

private:
    void say(const std::string& text) {
        if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("write to sqlite3");
    }
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

}  // namespace cmdtest
