// Faults under a running command: postmap and postconf failing or killed, a
// full file system under each kind of store, the panel database stopped,
// stalled or killed, the credentials database held too long or corrupt. Each
// run must end (killed after kRunLimit counts as hung), fail with an error
// and leave what it was changing whole, without temporary files.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include <fstream>
#include <thread>

#include "commands/stress_support.h"

namespace cmdtest {
namespace {

using boxwarden::test::readFile;
using boxwarden::test::writeFile;

constexpr int kRunLimitSeconds = 30;

struct FaultFigures {
    int injected = 0, damaged = 0, hung = 0;
};
FaultFigures figures;

class PrintFigures : public ::testing::Environment {
public:
    void TearDown() override {
        if (figures.injected == 0) return;
        std::cout << "[ figures ] faults injected: " << figures.injected << ", left a damaged or temporary file: "
                  << figures.damaged << ", hung: " << figures.hung << std::endl;
    }
};
::testing::Environment* const printFigures = ::testing::AddGlobalTestEnvironment(new PrintFigures);

// Runs boxwarden as the panel does, killed after kRunLimitSeconds.
RunResult runBounded(const std::vector<std::string>& args, const Env& env = {}) {
    Env full = {{"KVO_PASSWORD", boxwarden::test::kUnset}, {"KVO_CRYPTED_PASSWORD", boxwarden::test::kUnset}};
    for (const auto& [k, v] : env) full[k] = v;
    std::vector<std::string> command{"/usr/bin/timeout", "-s", "KILL", std::to_string(kRunLimitSeconds), BOXWARDEN_BIN};
    command.insert(command.end(), args.begin(), args.end());
    return boxwarden::test::runProgram(command, full);
}

// Counts one injected fault and checks what every fault must give: the run
// ended, failed, and said so; what it worked on is whole (intact) and no
// temporary file is left in dirs.
void judge(const std::string& what, const RunResult& r, bool intact, const std::vector<std::string>& dirs) {
    ++figures.injected;
    std::cout << "[ fault ] " << what << ": status " << r.status << ": " << r.err.substr(0, r.err.find('\n'))
              << std::endl;
    std::vector<std::string> left;
    for (const std::string& dir : dirs)
        for (const std::string& path : leftovers(dir)) left.push_back(path);
    const bool hung = r.status == 128 + SIGKILL;
    if (hung) ++figures.hung;
    if (!intact || !left.empty()) ++figures.damaged;
    EXPECT_FALSE(hung) << what << ": still running after " << kRunLimitSeconds << " s";
    EXPECT_NE(0, r.status) << what << ": success reported\n" << r.out;
    EXPECT_FALSE(r.err.empty()) << what << ": no error reported";
    EXPECT_TRUE(intact) << what << "\n" << r.err;
    EXPECT_TRUE(left.empty()) << what << ": " << (left.empty() ? "" : left.front());
}

// The lookup tables as one comparable value; unreadable tables read "(unreadable)".
std::map<std::string, Records> tables() {
    std::map<std::string, Records> out;
    for (const std::string& t : {kVirtual, kVirtualDomains, kVmailbox, kAliases}) {
        try {
            out[t] = boxwarden::test::dumpTable(t);
        } catch (const std::exception&) {
            out[t] = {{"(unreadable)", ""}};
        }
    }
    return out;
}

// True when after differs from before only in records whose key contains
// touched: every other record kept with its value, no other one added.
bool onlyTouched(const std::map<std::string, Records>& before, const std::map<std::string, Records>& after,
                 const std::string& touched) {
    for (const auto& [t, records] : before) {
        const Records& now = after.at(t);
        if (now.count("(unreadable)")) return false;
        for (const auto& [k, v] : records)
            if (k.find(touched) == std::string::npos && (!now.count(k) || now.at(k) != v)) return false;
        for (const auto& [k, v] : now)
            if (k.find(touched) == std::string::npos && !records.count(k)) return false;
    }
    return true;
}

// example.com with the domain alias alias1.com; john (mailbox, mail alias
// jj) and mary.
class CommandFaults : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        panel("INSERT INTO domains (id, name) VALUES (1, 'example.com');"
              "INSERT INTO domainaliases (name, dom_id) VALUES ('alias1.com', 1);"
              "INSERT INTO mail (id, mail_name, dom_id) VALUES (1, 'john', 1), (2, 'mary', 1);"
              "INSERT INTO mail_aliases (mn_id, alias) VALUES (1, 'jj')");
        ok({"--add-domain", "--domain-name=example.com"});
        ok({"--add-domain-alias", "--domain-name=example.com", "--domain-alias-name=alias1.com", "--set-reject"});
        for (const char* name : {"john", "mary"})
            ok({"--add-mailname", "--domain-name=example.com", std::string("--mailname=") + name});
        ok({"--add-mailbox", "--domain-name=example.com", "--mailname=john"}, {{"KVO_PASSWORD", "pw"}});
        ok({"--add-alias", "--domain-name=example.com", "--mailname=john", "--alias=jj"});
    }
};

// A wrapper over tool that, on the first call whose arguments contain
// match, does fault instead of (or around) the real tool kept at real.
std::string faultyTool(const std::string& real, const std::string& match, const std::string& fault) {
    return "case \" $* \" in *'" + match + "'*) if mkdir /tmp/fault-fired 2>/dev/null; then " + fault +
           "; fi ;; esac\nexec " + real + " \"$@\"";
}

const std::string kRealPostconf = "/tmp/real-postconf";

TEST_F(CommandFaults, PostfixToolsFailingOrKilled) {
    boxwarden::test::copyRealPostmap();
    if (!fs::exists(kRealPostconf)) fs::copy_file("/usr/sbin/postconf", kRealPostconf);
    const std::string postmap = boxwarden::test::kRealPostmap;
    // How each tool call is broken.
    const std::string failing = "echo \"${0##*/}: fatal: injected fault\" >&2; exit 1";
    const std::string killedAtStart = "kill -9 $$";
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string tool, match, fault;
        std::string touched;  // the records the command changes; "" means the tables must stay exactly as they were
        std::string panelFirst;
    };
    std::vector<Case> cases;
    const struct {
        std::string what, fault;
    } kinds[] = {{"failing", failing}, {"killed at start", killedAtStart}};
    const std::vector<std::string> addMary = {"--add-mailname", "--domain-name=example.com", "--mailname=newbie"};
    const std::vector<std::string> removeJj = {"--remove-alias", "--domain-name=example.com", "--mailname=john",
                                               "--alias=jj"};
    const std::vector<std::string> dropAlias = {"--del-domain-alias", "--domain-name=example.com",
                                                "--domain-alias-name=alias1.com"};
    const std::vector<std::string> letterSize = {"--set-max-letter-size", "--size=1234"};
    const std::string newbie = "INSERT INTO mail (id, mail_name, dom_id) VALUES (3, 'newbie', 1)";
    for (const auto& k : kinds) {
        cases.push_back({"add, postmap " + k.what, addMary, "/usr/sbin/postmap", " -i ", k.fault, "newbie@", newbie});
        cases.push_back({"removal, postmap " + k.what, removeJj, "/usr/sbin/postmap", " -d ", k.fault, "jj@", ""});
        cases.push_back({"rewrite dump, postmap " + k.what, dropAlias, "/usr/sbin/postmap", " -s ", k.fault, "", ""});
        cases.push_back({"in-place removal, postmap " + k.what, dropAlias, "/usr/sbin/postmap", " -d - ", k.fault, "", ""});
        cases.push_back({"main.cf change, postconf " + k.what, letterSize, "/usr/sbin/postconf", " -e ", k.fault, "", ""});
    }
    // Killed part way: postmap has read one line of its input, has written
    // part of a dump, or has built the new table; postconf has written main.cf.
    cases.push_back({"add, postmap killed after one record", addMary, "/usr/sbin/postmap", " -i ",
                     "head -n 1 | " + postmap + " \"$@\"; kill -9 $$", "newbie@", newbie});
    cases.push_back({"removal, postmap killed after one key", removeJj, "/usr/sbin/postmap", " -d ",
                     "head -n 1 | " + postmap + " \"$@\"; kill -9 $$", "jj@", ""});
    cases.push_back({"rewrite dump, postmap killed after two records", dropAlias, "/usr/sbin/postmap", " -s ",
                     postmap + " \"$@\" | head -n 2; kill -9 $$", "", ""});
    // A filter changes its records in place: killed part way, some of the
    // alias's records are gone and the rest stay.
    cases.push_back({"in-place removal, postmap killed after one key", dropAlias, "/usr/sbin/postmap", " -d - ",
                     "head -n 1 | " + postmap + " \"$@\"; kill -9 $$", "alias1.com", ""});
    cases.push_back({"main.cf change, postconf killed once written", letterSize, "/usr/sbin/postconf", " -e ",
                     kRealPostconf + " \"$@\"; kill -9 $$", "", ""});

    for (const Case& c : cases) {
        fs::remove_all("/tmp/fault-fired");
        if (!c.panelFirst.empty()) panel(c.panelFirst);
        const auto before = tables();
        const std::string mainCf = readFile("/etc/postfix/main.cf");
        RunResult r;
        {
            boxwarden::test::ToolOverride wrapper(
                c.tool, faultyTool(c.tool == "/usr/sbin/postmap" ? postmap : kRealPostconf, c.match, c.fault));
            r = runBounded(c.args);
        }
        EXPECT_TRUE(fs::exists("/tmp/fault-fired")) << c.what << ": the fault was never reached";
        const auto after = tables();
        bool intact = c.touched.empty() ? before == after : onlyTouched(before, after, c.touched);
        if (c.tool == "/usr/sbin/postconf") {
            // postconf replaces main.cf whole: the old text or the whole new one.
            const std::string now = readFile("/etc/postfix/main.cf");
            intact = now == mainCf || (now.find("message_size_limit = 1234\n") != std::string::npos &&
                                       now.size() > mainCf.size());
        }
        judge(c.what, r, intact, {kTavro, "/etc/postfix"});
        // Back to the world of SetUp for the next case.
        if (!c.panelFirst.empty()) panel("DELETE FROM mail WHERE id = 3");
        writeFile("/etc/postfix/main.cf", mainCf);
        // An old time stamp, as the sandbox gives it: postconf waits for a
        // main.cf changed within the current second to settle.
        boxwarden::test::runProgram({"/usr/bin/touch", "-d", "-1 minute", "/etc/postfix/main.cf"});
        for (const auto& [t, records] : before) {
            std::string text;
            for (const auto& [k, v] : records) text += k + " " + v + "\n";
            boxwarden::test::makeTable(t.substr(5), text);
        }
    }
}

// A small tmpfs over dir for its lifetime, holding a copy of what was there
// (owner and mode kept) and then filled to the last block.
class FullDirectory {
public:
    explicit FullDirectory(const std::string& dir) : dir_(dir) {
        fs::remove_all(kSave);
        fs::create_directories(kSave);
        copy(dir_ + "/.", kSave);
        struct stat st {};
        if (stat(dir_.c_str(), &st) != 0) throw std::runtime_error("stat " + dir_);
        if (mount("bw-full", dir_.c_str(), "tmpfs", 0, "size=1m") != 0)
            throw std::runtime_error("mount over " + dir_ + ": " + std::strerror(errno));
        chmod(dir_.c_str(), st.st_mode & 07777);
        if (chown(dir_.c_str(), st.st_uid, st.st_gid) != 0) throw std::runtime_error("chown " + dir_);
        copy(kSave + "/.", dir_);
        // The filler takes every block that is left.
        std::ofstream filler(dir_ + "/zz-filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) {
        }
    }
    ~FullDirectory() {
        umount2(dir_.c_str(), MNT_DETACH);
        fs::remove_all(kSave);
    }
    FullDirectory(const FullDirectory&) = delete;
    FullDirectory& operator=(const FullDirectory&) = delete;

private:
    static void copy(const std::string& from, const std::string& to) {
        const RunResult r = boxwarden::test::runProgram({"/bin/cp", "-a", from, to});
        if (r.status != 0) throw std::runtime_error("cp: " + r.err);
    }
    inline static const std::string kSave = "/tmp/full-save";
    std::string dir_;
};

// Every name under dir with the content of small files, as one text.
std::string contents(const std::string& dir) { return tree(dir); }

const std::string kCourier = "/etc/courier-imap";
const std::string kDisabledMasterCf = kTavro + "/master.cf.disabled";

TEST_F(CommandFaults, FullFileSystemUnderEachStore) {
    const std::string maildir = kMailnames + "/example.com/john/Maildir";
    ok({"--set-mailbox-disk-quota", "--domain-name=example.com", "--mailname=john", "--disk-quota=100000"});
    fs::create_directories(kCourier);
    for (const char* f : {"imapd", "imapd-ssl", "pop3d", "pop3d-ssl"})
        writeFile(kCourier + "/" + f, "# Courier settings\nSHORTNAMES=1\nMAXDAEMONS=40\n");
    const std::string masterCf = readFile("/etc/postfix/master.cf");
    ASSERT_NE(std::string::npos, masterCf.find("\nsmtp      inet ")) << "the smtp listener to stop";
    struct Case {
        std::string what, dir;
        std::vector<std::string> args;
        std::vector<std::string> watched;  // directories whose whole content must stay
        std::string panelFirst;
    };
    const Case cases[] = {
        {"table rewrite", kTavro, {"--del-domain-alias", "--domain-name=example.com", "--domain-alias-name=alias1.com"},
         {kTavro}, "DELETE FROM domainaliases WHERE name = 'alias1.com'"},
        {"maildirsize write", maildir,
         {"--set-mailbox-disk-quota", "--domain-name=example.com", "--mailname=john", "--disk-quota=300000"},
         {maildir}, ""},
        {"master.cf store", "/etc/postfix", {"--stop-service", "--mail-component=smtp"}, {"/etc/postfix", kTavro}, ""},
        {"master.cf.disabled store", kTavro, {"--stop-service", "--mail-component=smtp"}, {"/etc/postfix", kTavro}, ""},
        {"Courier file edit", kCourier, {"--set-accounts-format", "--account-format=compound"}, {kCourier}, ""},
        {"handler registration", kHandlers,
         {"--add-handler", "--handler-name=spam", "--handler-type=recipient", "--handler-type-name=john@example.com",
          "--executable=" + kAutoresponderHook, "--context=ctx", "--hook=before-queue", "--priority=10"},
         {kHandlers}, ""},
    };
    for (const Case& c : cases) {
        if (!c.panelFirst.empty()) panel(c.panelFirst);
        const auto tablesBefore = tables();
        RunResult r;
        bool intact = true;
        std::string diff;
        {
            FullDirectory full(c.dir);
            std::string before;
            for (const std::string& d : c.watched) before += contents(d);
            r = runBounded(c.args);
            std::string after;
            for (const std::string& d : c.watched) after += contents(d);
            intact = before == after;
            if (!intact) diff = "before:\n" + before + "after:\n" + after;
            judge("full file system under the " + c.what, r, intact, c.watched);
        }
        EXPECT_TRUE(intact) << diff;
        EXPECT_EQ(tablesBefore, tables()) << c.what;
        if (!c.panelFirst.empty())
            panel("INSERT INTO domainaliases (name, dom_id) VALUES ('alias1.com', 1)");
    }
}

TEST_F(CommandFaults, PanelDatabaseStoppedStalledOrKilled) {
    using boxwarden::test::PanelDatabaseStalled;
    using boxwarden::test::PanelDatabaseUnreachable;
    panel("INSERT INTO mail (id, mail_name, dom_id) VALUES (3, 'newbie', 1);"
          "INSERT INTO domainaliases (name, dom_id) VALUES ('alias2.com', 1)");
    const std::vector<std::string> addNewbie = {"--add-mailname", "--domain-name=example.com", "--mailname=newbie"};
    const std::vector<std::string> addAlias2 = {"--add-domain-alias", "--domain-name=example.com",
                                                "--domain-alias-name=alias2.com", "--set-reject"};
    for (const auto& args : {addNewbie, addAlias2}) {
        for (const std::string how : {"stopped", "stalled", "killed"}) {
            const auto before = tables();
            const std::string auth = authRows() + authDomains();
            RunResult r;
            if (how == "stopped") {
                PanelDatabaseUnreachable away;
                r = runBounded(args);
            } else if (how == "stalled") {
                PanelDatabaseStalled stalled;
                r = runBounded(args);
            } else {
                // Killed while the command waits for its answer.
                int pid = 0;
                std::ifstream("/run/mysqld/mysqld.pid") >> pid;
                ASSERT_GT(pid, 0);
                auto stalled = std::make_unique<PanelDatabaseStalled>();
                std::thread killer([pid] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(700));
                    kill(pid, SIGKILL);
                });
                r = runBounded(args);
                killer.join();
                stalled.reset();
                while (kill(pid, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                const RunResult restart = boxwarden::test::runProgram(
                    {"/bin/bash", std::string(BOXWARDEN_SOURCE_DIR) + "/scripts/panel-db.sh", "start"});
                ASSERT_EQ(0, restart.status) << restart.err;
                panel("INSERT INTO domains (id, name) VALUES (1, 'example.com');"
                      "INSERT INTO domainaliases (name, dom_id) VALUES ('alias1.com', 1), ('alias2.com', 1);"
                      "INSERT INTO mail (id, mail_name, dom_id) VALUES (1, 'john', 1), (2, 'mary', 1), "
                      "(3, 'newbie', 1);"
                      "INSERT INTO mail_aliases (mn_id, alias) VALUES (1, 'jj')");
            }
            const std::string what = "panel database " + how + " under " + args[0];
            // What the command had not come to is unchanged; what it adds
            // may be there in part, never at the cost of another record.
            judge(what, r, onlyTouched(before, tables(), args[0] == "--add-mailname" ? "newbie@" : "alias2.com") &&
                               authRows() + authDomains() == auth,
                  {kTavro, kHandlers});
        }
    }
}

TEST_F(CommandFaults, CredentialsDatabaseHeldTooLongOrCorrupt) {
    const std::vector<std::string> setPassword = {"--set-password", "--domain-name=example.com", "--mailname=john"};
    const Env password = {{"KVO_PASSWORD", "new"}};
    // A short limit for the test; the run retries that long, then gives up.
    std::ofstream("/etc/kvo/kvo.conf", std::ios::app) << "MAIL_AUTH_DB_LOCK_TIMEOUT 3\n";
    {
        // A reader that never lets go within the run.
        const std::string before = authRows();
        HeldReader reader;
        const RunResult r = runBounded(setPassword, password);
        reader.release();
        judge("credentials database held by a reader", r, authRows() == before, {kTavro});
    }
    {
        const std::string good = readFile(kAuthDb);
        std::string bad = good;
        for (size_t i = 0; i < bad.size(); i += 97) bad[i] = static_cast<char>(bad[i] ^ 0x5a);
        writeFile(kAuthDb, bad);
        const RunResult r = runBounded(setPassword, password);
        judge("corrupt credentials database", r, readFile(kAuthDb) == bad, {kTavro});
        writeFile(kAuthDb, good);
    }
}

}  // namespace
}  // namespace cmdtest
