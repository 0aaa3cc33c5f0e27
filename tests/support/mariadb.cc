#include "support/mariadb.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/sandbox_env.h"

namespace boxwarden::test {

namespace {

const std::string kScript = std::string(BOXWARDEN_SOURCE_DIR) + "/scripts/panel-db.sh";
const std::string kAwaySocket = kPanelDbSocket + ".away";
const char kKvoConf[] = "/etc/kvo/kvo.conf";
const char kServerPidFile[] = "/run/mysqld/mysqld.pid";

RunResult panelDb(const std::string& command, const std::string& input = "") {
    return runProgram({"/bin/bash", kScript, command}, {}, input);
}

}  // namespace

void PanelDatabase::SetUp() {
    // The script refuses too, but say why here: the host's server is never ours.
    ASSERT_TRUE(inSandbox()) << "the panel database tests run only inside scripts/sandbox.sh";
    // Short panel database timeouts, so a test of a stalled server ends soon;
    // written before anything in this binary loads kvo.conf.
    std::ofstream(kKvoConf, std::ios::app) << "PANEL_DB_CONNECT_TIMEOUT " << kStallTimeoutSeconds
                                             << "\nPANEL_DB_QUERY_TIMEOUT " << kStallTimeoutSeconds << "\n";
    auto started = std::chrono::steady_clock::now();
    RunResult r = panelDb("start");
    ASSERT_EQ(0, r.status) << r.err;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::cout << "[ panel db ] MariaDB started in " << ms.count() << " ms" << std::endl;
}

void PanelDatabase::TearDown() {
    RunResult r = panelDb("stop");
    EXPECT_EQ(0, r.status) << r.err;
}

std::string PanelDatabase::sql(const std::string& statements) {
    RunResult r = panelDb("sql", statements);
    if (r.status != 0) throw std::runtime_error("panel database: " + r.err);
    return r.out;
}

void PanelDatabase::clear() {
    sql("DELETE FROM domains; DELETE FROM domainaliases; DELETE FROM mail; DELETE FROM mail_aliases;"
        " DELETE FROM misc; DELETE FROM Limits;");
}

PanelDatabaseUnreachable::PanelDatabaseUnreachable() {
    if (std::rename(kPanelDbSocket.c_str(), kAwaySocket.c_str()) != 0)
        throw std::runtime_error("cannot move the panel database socket aside");
}

PanelDatabaseUnreachable::~PanelDatabaseUnreachable() { std::rename(kAwaySocket.c_str(), kPanelDbSocket.c_str()); }

namespace {

// True when every thread of pid has stopped. kill returns before they do, and
// a thread still running could answer one more query.
bool allThreadsStopped(int pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The state follows the parenthesised command name.
        const auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size()) return false;
        const char state = line[close + 2];
        if (state != 'T' && state != 't') return false;
    }
    return !ec;
}

}  // namespace

PanelDatabaseStalled::PanelDatabaseStalled() {
    std::ifstream(kServerPidFile) >> pid_;
    if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) throw std::runtime_error("cannot stop the panel database server");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!allThreadsStopped(pid_)) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the panel database did not stop");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

PanelDatabaseStalled::~PanelDatabaseStalled() { kill(pid_, SIGCONT); }

}  // namespace boxwarden::test
