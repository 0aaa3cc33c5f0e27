// Help never acts: every command word followed by --help or -h, on a live
// Postfix, prints help and leaves main.cf, master.cf, the tables, the mail
// homes, the handler tree and the state of the mail services as they were.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox_env.h"

namespace {

using namespace boxwarden::test;
namespace fs = std::filesystem;

const std::string kCourierScript = "/etc/init.d/courier-imap";
const std::string kCourierCalls = "/tmp/courier-calls";
const std::vector<std::string> kWatched = {"/etc/postfix", "/var/spool/postfix/tavro", "/var/qmail/mailnames",
                                           "/opt/kvo", "/etc/kvo-spf", "/etc/domainkeys", kCourierCalls};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every file under the watched paths with its mode and content, and the
// mail services as processes: the master's pid file and the live Postfix
// daemons (a reload restarts qmgr, a restart the master) with their pids.
std::string snapshot() {
    std::ostringstream out;
    auto entry = [&out](const fs::path& path) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return;
        out << path.string() << ' ' << std::oct << st.st_mode << std::dec;
        // A digest keeps a failure message short; any change of content shows.
        if (S_ISREG(st.st_mode)) out << ' ' << std::hash<std::string>{}(readFile(path));
        out << '\n';
    };
    for (const std::string& root : kWatched) {
        entry(root);
        if (!fs::is_directory(root)) continue;
        for (const auto& e : fs::recursive_directory_iterator(root)) entry(e.path());
    }
    const std::string masterPid = readFile("/var/spool/postfix/pid/master.pid");
    out << "master.pid " << masterPid << '\n';
    // The master and its qmgr; a master's short-lived children (forked for
    // the connection this snapshot itself makes) do not count.
    std::istringstream processes(processList());
    for (std::string line; std::getline(processes, line);) {
        std::istringstream fields(line);
        std::string pid, ppid, state, name;
        fields >> pid >> ppid >> state >> name;
        if ((name == "master" && ppid == "1") || (name == "qmgr" && std::stoi(ppid) == std::atoi(masterPid.c_str())))
            out << "process " << pid << ' ' << name << '\n';
    }
    out << "port 25 " << (port25Open() ? "open" : "closed") << '\n';
    return out.str();
}

// The catalogue as --help-commands prints it: each row's text (a row may
// continue on lines indented by eight blanks) under its long word and its
// legacy letter.
std::map<std::string, std::string> catalogue() {
    std::map<std::string, std::string> rows;
    std::istringstream lines(runBoxwarden({"--help-commands"}).out);
    std::string line, last;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        if (line.compare(0, 8, "        ") == 0) {
            rows[last] += line + "\n";
            continue;
        }
        const std::string names = line.substr(0, line.find("  "));
        const auto comma = names.find(", ");
        last = comma == std::string::npos ? names : names.substr(comma + 2);
        rows[last] = line + "\n";
        if (comma != std::string::npos) rows[names.substr(0, comma)] = "=" + last;
    }
    for (auto& [word, text] : rows)
        if (text[0] == '=') text = rows[text.substr(1)];
    return rows;
}

// The words whose --help-legacy usage is empty: commands without options.
bool takesNoOptions(const std::string& word) {
    std::istringstream lines(runBoxwarden({"--help-legacy"}).out);
    for (std::string line; std::getline(lines, line);) {
        const std::string tail = " " + word + " ";
        if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    }
    return false;
}

TEST(HelpNeverActs, EveryCommandWordOnALivePostfix) {
    std::ofstream(kCourierScript) << "#!/bin/sh\necho \"$*\" >> " << kCourierCalls << "\n";
    fs::permissions(kCourierScript, fs::perms(0755));
    ASSERT_EQ(runProgram({"/etc/init.d/postfix", "start"}, {{"LANG", "C"}}).status, 0);
    for (int i = 0; i < 100 && !(port25Open() && processesNamed("qmgr") == 1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(port25Open());
    ASSERT_EQ(processesNamed("qmgr"), 1);

    const std::map<std::string, std::string> rows = catalogue();
    ASSERT_EQ(rows.size(), 82u) << "69 words and 13 legacy letters";
    const std::string before = snapshot();
    const std::set<std::string> programHelp{"--help", "-h", "--help-commands", "--help-legacy"};
    // No option in the catalogue, but a parser of their own that answers
    // --help with its (empty) help: kept as it was.
    const std::set<std::string> ownHelp{"--get-max-letter-size", "--get-mailbox-size-limit"};
    for (const auto& [word, row] : rows) {
        const bool plain =
            !ownHelp.count(word) && takesNoOptions(word[1] == '-' ? word : row.substr(4, row.find("  ") - 4));
        for (const char* help : {"--help", "-h"}) {
            const RunResult r = runBoxwarden({word, help});
            EXPECT_EQ(r.status, 0) << word << ' ' << help << "\n" << r.out << r.err;
            EXPECT_EQ(r.err, "") << word << ' ' << help;
            if (programHelp.count(word)) continue;
            if (plain)
                EXPECT_EQ(r.out, row) << word << ' ' << help << ": its catalogue line, nothing done";
            else
                EXPECT_NE(r.out.find("Usage: "), std::string::npos)
                    << word << ' ' << help << ": the command's own help\n" << r.out;
            ASSERT_EQ(snapshot(), before) << word << ' ' << help << " changed the server";
        }
    }
    // Whatever else follows, help still wins over acting.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-o", "x", "--help"}, {"--stop-qmail-send", "-h", "--mail-component=all"}}) {
        EXPECT_EQ(runBoxwarden(args).status, 0) << args[0];
        ASSERT_EQ(snapshot(), before) << args[0];
    }
}

}  // namespace
