// The built binary in a damaged environment: standard descriptors closed,
// kvo.conf missing or unreadable (a directory, a FIFO no one writes), the
// mail user missing from /etc/passwd, the lock directory missing or not
// root's, a local user holding every lock file it can open. Each run
// ends within a timeout with the documented default or one error line, and
// a refused run changes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "commands/commands_fixture.h"

namespace cmdtest {
namespace {

const std::string kKvoConf = "/etc/kvo/kvo.conf";
const std::string kLocks = "/var/lock/files";
const std::string kPasswd = "/etc/passwd";
const std::string kD = "--domain-name=example.com";

// Runs boxwarden killed after 20 seconds (status 137), through bash when
// the standard descriptors are to be closed first.
RunResult runLimited(const std::vector<std::string>& args, bool closeStandard = false) {
    std::vector<std::string> full = {"/usr/bin/timeout", "-s", "KILL", "20"};
    if (closeStandard) {
        for (const char* a : {"/bin/bash", "-c", "exec 0<&- 1>&- 2>&-; exec \"$0\" \"$@\""}) full.push_back(a);
    }
    full.push_back(BOXWARDEN_BIN);
    full.insert(full.end(), args.begin(), args.end());
    return boxwarden::test::runProgram(
        full, {{"KVO_PASSWORD", "pw"}, {"KVO_CRYPTED_PASSWORD", boxwarden::test::kUnset}});
}

// Moves a path aside (or puts something else in its place) for the life of
// the object.
// What snapshot() leaves out and these commands change.
std::string extraState() {
    return dumpText("hash:" + kTavro + "/blacklists") + boxwarden::test::readFile("/etc/postfix/main.cf");
}

class Displaced {
public:
    explicit Displaced(std::string path, const std::function<void(const std::string&)>& replace = {})
        : path_(std::move(path)), away_(path_ + ".away") {
        fs::rename(path_, away_);
        if (replace) replace(path_);
    }
    ~Displaced() {
        std::error_code ec;
        fs::remove_all(path_, ec);
        fs::rename(away_, path_, ec);
    }

private:
    std::string path_, away_;
};

class HostileEnvironment : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        // The reload after a main.cf change reaches a stand-in, not Postfix.
        rc_ = std::make_unique<boxwarden::test::ToolOverride>("/etc/init.d/postfix", "exit 0");
        boxwarden::test::makeTable(kTavro + "/blacklists", "");
        panel("INSERT INTO domains (id, name) VALUES (1, 'example.com');"
              "INSERT INTO mail (id, mail_name, dom_id) VALUES (1, 'john', 1), (2, 'mary', 1)");
        ok({"--add-domain", kD});
        ok({"--add-mailname", kD, "--mailname=john"});
        ok({"--add-mailbox", kD, "--mailname=john"}, {{"KVO_PASSWORD", "pw"}});
    }

    // The commands a run must still carry out: a new mail name with its
    // home (the mail names directory from kvo.conf), a mailbox password, a
    // quota, and with all standard descriptors closed also a black-listed
    // domain and main.cf, each through a child tool.
    static std::vector<std::vector<std::string>> writers(bool all = true) {
        std::vector<std::vector<std::string>> commands = {
            {"--add-mailname", kD, "--mailname=mary"},
            {"--add-mailbox", kD, "--mailname=mary"},
            {"--set-mailbox-disk-quota", kD, "--mailname=mary", "--disk-quota=1000"},
        };
        if (all) {
            commands.push_back({"--add-badmailfrom", "--domain-name=spam.test"});
            commands.push_back({"--set-max-letter-size", "--size=2000000"});
        }
        return commands;
    }

    // The world after the writers ran with everything in place.
    std::string expectedAfterWriters(bool all = true) {
        for (const auto& args : writers(all)) {
            const RunResult r = runLimited(args);
            EXPECT_EQ(0, r.status) << args[0] << r.err;
        }
        const std::string expected = snapshot() + extra();
        TearDown();
        SetUp();
        return expected;
    }
    void TearDown() override { rc_.reset(); }
    static std::string extra() { return extraState(); }

    std::unique_ptr<boxwarden::test::ToolOverride> rc_;
};

TEST_F(HostileEnvironment, ClosedStandardDescriptorsWriteNothingThroughThem) {
    const std::string expected = expectedAfterWriters();
    for (const auto& args : writers()) {
        const RunResult r = runLimited(args, true);
        EXPECT_EQ(0, r.status) << args[0];
    }
    EXPECT_EQ(expected, snapshot() + extra());

    // A refusal and a report with nowhere to go still end with their status.
    const std::string before = snapshot() + extra();
    EXPECT_EQ(1, runLimited({"--add-mailname", kD, "--mailname=../x"}, true).status);
    EXPECT_EQ(0, runLimited({"--get-max-letter-size"}, true).status);
    EXPECT_EQ(0, runLimited({"--get-mailbox-size", kD, "--mailname=john"}, true).status);
    EXPECT_EQ(before, snapshot() + extra());
}

TEST_F(HostileEnvironment, MissingOrUnreadableKvoConfMeansTheDefaults) {
    const std::string expected = expectedAfterWriters(false);
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> conditions = {
        {"missing", {}},
        {"a directory", [](const std::string& p) { fs::create_directory(p); }},
        {"a FIFO no one writes", [](const std::string& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0644)); }},
    };
    for (const auto& [what, replace] : conditions) {
        {
            Displaced conf(kKvoConf, replace);
            for (const auto& args : writers(false)) {
                const RunResult r = runLimited(args);
                EXPECT_EQ(0, r.status) << what << ": " << args[0] << "\n" << r.err;
                EXPECT_EQ("", r.err) << what << ": " << args[0];
            }
        }
        EXPECT_EQ(expected, snapshot() + extra()) << what;
        TearDown();
        SetUp();
    }
}

// A failure status, the documented error naming the cause as the run's
// last line, and nothing changed.
RunResult expectRefused(const std::vector<std::string>& args, const std::string& cause) {
    const std::string before = snapshot() + extraState();
    const RunResult r = runLimited(args);
    EXPECT_EQ(1, r.status) << cause << ": " << args[0] << "\n" << r.err;
    const std::string::size_type last = r.err.rfind('\n', r.err.size() - 2);
    const std::string lastLine = r.err.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_EQ(0u, lastLine.find("Fatal error: ")) << args[0] << "\n" << r.err;
    EXPECT_NE(std::string::npos, lastLine.find(cause)) << args[0] << "\n" << r.err;
    EXPECT_EQ(before, snapshot() + extraState()) << cause << ": " << args[0];
    return r;
}

TEST_F(HostileEnvironment, MissingMailUserIsOneErrorAndNoChange) {
    const std::string passwd = boxwarden::test::readFile(kPasswd);
    std::string without;
    std::istringstream lines(passwd);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("popuser:", 0) != 0) without += line + "\n";
    boxwarden::test::writeFile(kPasswd, without);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--add-mailname", kD, "--mailname=mary"},
             {"--add-domain", "--domain-name=other.test"},
             {"--set-mailbox-disk-quota", kD, "--mailname=john", "--disk-quota=1000"},
             {"--add-mailbox", kD, "--mailname=john"}})
        expectRefused(args, "user popuser not found");
    boxwarden::test::writeFile(kPasswd, passwd);
}

// A lock directory that is missing or that a local user made (it sits in
// the world-writable /run/lock), and a lock file a local user made, are
// refused with the path named: never used, nothing changed.
TEST_F(HostileEnvironment, LockDirectoryMissingOrNotRootsIsOneErrorAndNoChange) {
    const struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    const uid_t uid = nobody->pw_uid;
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> conditions = {
        {"missing", {}},
        {"a directory of nobody's", [uid](const std::string& p) {
             fs::create_directory(p);
             ASSERT_EQ(0, chown(p.c_str(), uid, 0));
         }},
        {"a lock file of nobody's", [uid](const std::string& p) {
             fs::copy(p + ".away", p, fs::copy_options::recursive);
             for (const auto& entry : fs::directory_iterator(p)) ASSERT_EQ(0, chown(entry.path().c_str(), uid, 0));
         }},
    };
    for (const auto& [what, replace] : conditions) {
        Displaced locks(kLocks, replace);
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"--add-mailname", kD, "--mailname=mary"},
                 {"--add-badmailfrom", "--domain-name=spam.test"},
                 {"--set-max-letter-size", "--size=2000000"},
                 {"--add-alias", kD, "--mailname=john", "--alias=jo"}}) {
            const RunResult r = expectRefused(args, "lock() failed");
            if (what != "missing") {
                EXPECT_NE(std::string::npos, r.err.find("Unable to open file \"" + kLocks))
                    << what << ": " << r.err;
            }
        }
    }
}

// A local user opens every lock file it can and holds its lock: root's lock
// files (0600) are not among them, so every change still completes.
TEST_F(HostileEnvironment, LocksHeldByNobodyStallNoChange) {
    const std::string expected = expectedAfterWriters();
    const struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(9);
        // Every file there, and the names it would make if it could.
        char held = 0;
        if (DIR* dir = opendir(kLocks.c_str())) {
            while (const dirent* entry = readdir(dir)) {
                const int fd = open((kLocks + "/" + entry->d_name).c_str(), O_RDONLY);
                if (fd >= 0 && entry->d_name[0] != '.' && flock(fd, LOCK_EX | LOCK_NB) == 0) ++held;
            }
            closedir(dir);
        }
        if (open((kLocks + "/planted").c_str(), O_CREAT | O_RDONLY, 0644) >= 0) ++held;
        if (write(ready[1], &held, 1) != 1) _exit(8);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char held = -1;
    ASSERT_EQ(1, read(ready[0], &held, 1));
    close(ready[0]);
    EXPECT_EQ(0, held) << "nobody holds lock files";
    for (const auto& args : writers()) {
        const RunResult r = runLimited(args);
        EXPECT_EQ(0, r.status) << args[0] << " (137: stalled on a lock)\n" << r.err;
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(expected, snapshot() + extra());
}

}  // namespace
}  // namespace cmdtest
