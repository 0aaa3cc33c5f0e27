// Many runs at once, as the panel starts them: every run changes the panel's
// rows first, then runs the built binary; afterwards the tables, credentials,
// mail homes and handlers must hold exactly what the panel's rows say, item
// by item. The figures (operations run, items lost or left over) are printed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "commands/stress_support.h"
#include "util/lock.h"

namespace cmdtest {
namespace {

using boxwarden::test::processesNamed;

::testing::Environment* const panelDatabase = ::testing::AddGlobalTestEnvironment(new PanelDatabase);

// Every panel row these tests insert uses dom_id 1, the id SetUp gives this domain.
const std::string kDomain = "example.com";

// c.expected counts the items the panel's rows call for; lost counts expected items that were not
// found, and extra counts items found that were not expected.
void printFigures(const std::string& what, int operations, const Comparison& c) {
    std::cout << "[ figures ] " << what << ": " << operations << " operations run, " << c.expected
              << " items expected, " << c.lost.size() << " lost, " << c.extra.size() << " left over" << std::endl;
}

class ConcurrentRuns : public CommandsTest {
protected:
    // Every test starts with the domain row in the panel and --add-domain already run, so its
    // standard addresses and credential domain row exist.
    void SetUp() override {
        CommandsTest::SetUp();
        panel("INSERT INTO domains (id, name) VALUES (1, '" + kDomain + "')");
        ok({"--add-domain", "--domain-name=" + kDomain});
    }

    // Splits the output of a one-column query into one value per line.
    static std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        std::istringstream in(PanelDatabase::sql(sql));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // Everything the panel's rows say should exist for the domain: passwords
    // maps each mail name that has a mailbox to its password, handlers the
    // mail names with a "spam" handler at the domain (followed to every
    // domain alias).
    static std::set<std::string> expectedWorld(const std::map<std::string, std::string>& passwords,
                                               const std::set<std::string>& handlerNames) {
        // The mail names and domain aliases are read back from the panel after the runs, so the
        // expected world follows whatever rows the jobs left behind.
        const auto names = column("SELECT mail_name FROM mail WHERE dom_id = 1");
        const auto aliases = column("SELECT name FROM domainaliases WHERE dom_id = 1");
        std::vector<std::string> domains{kDomain};
        domains.insert(domains.end(), aliases.begin(), aliases.end());
        std::set<std::string> out;
        // ref's .qmail is the expected content for every mail name that has a mailbox, so every
        // test gives ref a mailbox before calling this.
        const std::string qmail = boxwarden::test::readFile(kMailnames + "/" + kDomain + "/ref/.qmail");
        for (const auto& [k, v] : standardAddresses(kDomain)) out.insert("virtual " + k + " " + v);
        // The domain and each alias must each have a row with status 0 in the credentials
        // database.
        out.insert("authdomain " + kDomain + " 0");
        for (const std::string& alias : aliases) {
            for (const auto& [k, v] : standardAddresses(alias)) out.insert("virtual " + k + " " + v);
            // Besides its role addresses, each alias appears in virtual as a key of its own with
            // the value 1.
            out.insert("virtual " + alias + " 1");
            out.insert("authdomain " + alias + " 0");
        }
        for (const std::string& name : names) {
            // The mailbox path is relative: domain/name/Maildir/. Only kDomain is used here, since
            // aliases get no vmailbox entries.
            out.insert("vmailbox " + name + "@" + kDomain + " " + kDomain + "/" + name + "/Maildir/");
            // A mail name without a mailbox delivers nowhere.
            out.insert("home " + name + " .qmail " + (passwords.count(name) ? qmail : "| true\n"));
            out.insert("maildir " + name);
            for (const std::string& d : domains) {
                // Each name, at the domain and at every alias, forwards to name@kDomain.
                out.insert("virtual " + name + "@" + d + " " + name + "@" + kDomain);
                const auto pw = passwords.find(name);
                // Credential rows read "plain crypted status". Here the crypted column is NULL,
                // shown as "-", and the status is 0, at the domain and at each alias.
                if (pw != passwords.end()) out.insert("auth " + name + "@" + d + " " + pw->second + " - 0");
                // A spam handler registered for a name is expected at the domain and again at
                // every alias.
                if (handlerNames.count(name)) out.insert("handler spam recipient " + name + "@" + d + " before-queue enabled");
            }
        }
        return out;
    }

    // Builds the same kinds of strings as expectedWorld, but from the tables, the credentials
    // database, the handler tree and the mail homes, so that the two sets can be compared
    // directly.
    static std::set<std::string> foundWorld() {
        std::set<std::string> out = tableItems(kVirtual);
        for (const std::string& s : tableItems(kVmailbox)) out.insert(s);
        for (const std::string& s : lines("auth ", authRows())) out.insert(s);
        for (const std::string& s : lines("authdomain ", authDomains())) out.insert(s);
        for (const std::string& s : handlers()) out.insert("handler " + s);
        for (const auto& entry : fs::directory_iterator(kMailnames + "/" + kDomain)) {
            const std::string name = entry.path().filename();
            // Only directories whose names do not begin with @ are counted as mail homes.
            if (!entry.is_directory() || name[0] == '@') continue;
            const std::string qmail = entry.path() / ".qmail";
            out.insert("home " + name + " .qmail " +
                       (fs::exists(qmail) ? boxwarden::test::readFile(qmail) : std::string("(missing)")));
            // A Maildir counts only once its new subdirectory exists.
            if (fs::is_directory(entry.path() / "Maildir" / "new")) out.insert("maildir " + name);
        }
        // Any temporary file left in the postfix tavro directory or the handler tree counts as an
        // extra item.
        for (const std::string& dir : {kTavro, kHandlers})
            for (const std::string& path : leftovers(dir)) out.insert("temporary file " + path);
        return out;
    }
};

// 32 runs add a mail name each and give it a mailbox, while one run renames
// eight mail names (each with a handler) and removes half of them again, and
// another adds six domain aliases and removes three of them.
TEST_F(ConcurrentRuns, MailNamesMailboxesRenamesAndDomainAliasesAtOnce) {
    // passwords holds the expected clear password of every name that must end with a mailbox,
    // starting with ref.
    std::map<std::string, std::string> passwords{{"ref", "pw-ref"}};
    std::set<std::string> handlerNames;
    panel("INSERT INTO mail (mail_name, dom_id) VALUES ('ref', 1)");
    ok({"--add-mailname", "--domain-name=" + kDomain, "--mailname=ref"});
    ok({"--add-mailbox", "--domain-name=" + kDomain, "--mailname=ref"}, {{"KVO_PASSWORD", "pw-ref"}});
    const int renamed = 8, adders = 32, aliases = 6;
    // Before the concurrent part, each r-name gets a mailbox and a spam handler, one at a time.
    for (int i = 0; i < renamed; ++i) {
        const std::string name = "r" + std::to_string(i);
        panel("INSERT INTO mail (mail_name, dom_id) VALUES ('" + name + "', 1)");
        ok({"--add-mailname", "--domain-name=" + kDomain, "--mailname=" + name});
        ok({"--add-mailbox", "--domain-name=" + kDomain, "--mailname=" + name}, {{"KVO_PASSWORD", "pw-" + name}});
        addHandler("spam", name + "@" + kDomain);
    }

    int operations = 0;
    std::vector<std::function<int()>> jobs;
    for (int i = 0; i < adders; ++i) {
        const std::string name = "m" + std::to_string(i);
        passwords[name] = "pw-" + name;
        // Each adder changes its panel row first and then runs the two commands. The || stops the
        // job at its first failed step, so the job returns at most 1.
        jobs.push_back([name] {
            return attemptPanel("INSERT INTO mail (mail_name, dom_id) VALUES ('" + name + "', 1)") ||
                   attempt({"--add-mailname", "--domain-name=" + kDomain, "--mailname=" + name}) ||
                   attempt({"--add-mailbox", "--domain-name=" + kDomain, "--mailname=" + name},
                           {{"KVO_PASSWORD", "pw-" + name}});
        });
        // Only the two commands count as operations; the panel insert does not.
        operations += 2;
    }
    for (int i = 0; i < renamed; ++i) {
        const std::string to = "n" + std::to_string(i);
        // Odd i keeps the renamed name, with its old password and handler. Even i is renamed and
        // then removed, so it counts as 2 operations. Over eight names that gives 4 × 1 + 4 × 2 =
        // 12.
        if (i % 2) passwords[to] = "pw-r" + std::to_string(i), handlerNames.insert(to);
        operations += i % 2 ? 1 : 2;
    }
    // Renames and removals run one after another inside this one job, each panel change before its
    // command, while the other jobs run at the same time.
    jobs.push_back([] {
        int failed = 0;
        for (int i = 0; i < renamed; ++i) {
            const std::string from = "r" + std::to_string(i), to = "n" + std::to_string(i);
            failed += attemptPanel("UPDATE mail SET mail_name = '" + to + "' WHERE mail_name = '" + from + "'");
            // The rename is given the old name's password in KVO_PASSWORD.
            failed += attempt({"--rename-mailname", "--domain-name=" + kDomain, "--old-mailname=" + from,
                               "--new-mailname=" + to},
                              {{"KVO_PASSWORD", "pw-" + from}});
            if (i % 2) continue;
            failed += attemptPanel("DELETE FROM mail WHERE mail_name = '" + to + "'");
            failed += attempt({"--remove-mailname", "--domain-name=" + kDomain, "--mailname=" + to});
        }
        return failed;
    });
    // Even j is only added (1 operation) and odd j is added and then removed (2), giving 3 + 6 =
    // 9. Together that is 64 + 12 + 9 = 85 operations.
    for (int j = 0; j < aliases; ++j) operations += j % 2 ? 2 : 1;
    jobs.push_back([] {
        int failed = 0;
        for (int j = 0; j < aliases; ++j) {
            const std::string alias = "a" + std::to_string(j) + ".test";
            failed += attemptPanel("INSERT INTO domainaliases (name, dom_id) VALUES ('" + alias + "', 1)");
            failed += attempt({"--add-domain-alias", "--domain-name=" + kDomain, "--domain-alias-name=" + alias,
                               "--set-reject"});
            // Even j keeps its alias, so a0.test, a2.test and a4.test remain, as checked below.
            if (j % 2 == 0) continue;
            failed += attemptPanel("DELETE FROM domainaliases WHERE name = '" + alias + "'");
            failed += attempt({"--del-domain-alias", "--domain-name=" + kDomain, "--domain-alias-name=" + alias});
        }
        return failed;
    });

    // runAtOnce returns the sum of the jobs' failure counts, so any failed step in any job fails
    // this check.
    EXPECT_EQ(0, runAtOnce(jobs)) << "failed steps (see the job lines above)";
    // The panel's own rows first: the world below is judged against them.
    std::set<std::string> planned{"ref"};
    // planned ends up as ref, m0 to m31 and the kept n1, n3, n5 and n7, which makes 37 names.
    for (const auto& [name, pw] : passwords) planned.insert(name);
    const auto names = column("SELECT mail_name FROM mail WHERE dom_id = 1");
    EXPECT_EQ(planned, std::set<std::string>(names.begin(), names.end()));
    const auto aliasRows = column("SELECT name FROM domainaliases ORDER BY name");
    EXPECT_EQ((std::vector<std::string>{"a0.test", "a2.test", "a4.test"}), aliasRows);
    const Comparison c = compareItems(expectedWorld(passwords, handlerNames), foundWorld());
    printFigures("mail names, mailboxes, renames and domain aliases", operations, c);
    EXPECT_TRUE(c.lost.empty() && c.extra.empty()) << c.describe();
}

// Two whole-table rewrites of virtual at once, six times over: a domain
// alias renamed while another is removed.
TEST_F(ConcurrentRuns, TwoRewritesOfOneTableAtOnce) {
    std::map<std::string, std::string> passwords{{"ref", "pw-ref"}};
    // two gets a mail name but no mailbox, so its .qmail is expected to be "| true".
    panel("INSERT INTO mail (mail_name, dom_id) VALUES ('ref', 1), ('two', 1)");
    ok({"--add-mailname", "--domain-name=" + kDomain, "--mailname=ref"});
    ok({"--add-mailname", "--domain-name=" + kDomain, "--mailname=two"});
    ok({"--add-mailbox", "--domain-name=" + kDomain, "--mailname=ref"}, {{"KVO_PASSWORD", "pw-ref"}});
    const int rounds = 6;
    // Twelve aliases, b0.test to b11.test, are added one at a time before the rounds begin.
    for (int i = 0; i < 2 * rounds; ++i) {
        const std::string alias = "b" + std::to_string(i) + ".test";
        panel("INSERT INTO domainaliases (name, dom_id) VALUES ('" + alias + "', 1)");
        ok({"--add-domain-alias", "--domain-name=" + kDomain, "--domain-alias-name=" + alias, "--set-reject"});
    }
    int operations = 0;
    for (int i = 0; i < rounds; ++i) {
        const std::string renamed = "b" + std::to_string(2 * i) + ".test", removed = "b" + std::to_string(2 * i + 1) + ".test";
        const std::string to = "c" + std::to_string(2 * i) + ".test";
        // Both panel changes are made before the two commands start, so each command reads rows
        // that already show the other's change.
        panel("UPDATE domainaliases SET name = '" + to + "' WHERE name = '" + renamed + "';"
              "DELETE FROM domainaliases WHERE name = '" + removed + "'");
        // Each round renames the even alias and removes the odd one at the same time. After six
        // rounds c0.test, c2.test and so on up to c10.test remain.
        EXPECT_EQ(0, runAtOnce({[=] {
                                    return attempt({"--rename-domain-alias", "--domain-name=" + kDomain,
                                                    "--old-domain-alias-name=" + renamed,
                                                    "--new-domain-alias-name=" + to, "--set-reject"});
                                },
                                [=] {
                                    return attempt({"--del-domain-alias", "--domain-name=" + kDomain,
                                                    "--domain-alias-name=" + removed});
                                }}));
        operations += 2;
    }
    // No handlers were added, so none are expected.
    const Comparison c = compareItems(expectedWorld(passwords, {}), foundWorld());
    printFigures("two rewrites of virtual at once", operations, c);
    EXPECT_TRUE(c.lost.empty() && c.extra.empty()) << c.describe();
}

// The catch-all set again and again while domain aliases are added,
// renamed and removed: afterwards the catch-all is at the domain and at
// every alias the panel's rows name, and at no alias that has gone. (That
// these runs wait for the domain's lock is shown below, one at a time.)
TEST_F(ConcurrentRuns, CatchallAndDomainAliasChangesAtOnce) {
    const std::string target = "all@" + kDomain;
    const std::string catchall = "--email=" + target;
    // aliasesDone tells the setters the alias job has finished. Each setter run appends a line to
    // setterRuns, which counts the runs afterwards.
    const std::string aliasesDone = "/tmp/aliases-done", setterRuns = "/tmp/setter-runs";
    panel("INSERT INTO mail (mail_name, dom_id) VALUES ('ref', 1)");
    ok({"--add-mailname", "--domain-name=" + kDomain, "--mailname=ref"});
    ok({"--add-mailbox", "--domain-name=" + kDomain, "--mailname=ref"}, {{"KVO_PASSWORD", "pw-ref"}});
    ok({"--set-catchall", "--domain-name=" + kDomain, catchall});
    // Both files are removed first, so a file left by an earlier run cannot stop the setters early
    // or add to the count.
    fs::remove(aliasesDone);
    fs::remove(setterRuns);
    const int aliases = 6, setters = 3;
    std::vector<std::function<int()>> jobs;
    jobs.push_back([=] {
        int failed = 0;
        for (int j = 0; j < aliases; ++j) {
            const std::string alias = "k" + std::to_string(j) + ".test", renamed = "l" + std::to_string(j) + ".test";
            failed += attemptPanel("INSERT INTO domainaliases (name, dom_id) VALUES ('" + alias + "', 1)");
            failed += attempt({"--add-domain-alias", "--domain-name=" + kDomain, "--domain-alias-name=" + alias,
                               "--set-catchall", catchall});
            // j % 3 == 0 keeps k0.test and k3.test, 1 renames k1 and k4 to l1.test and l4.test,
            // and 2 removes k2.test and k5.test.
            if (j % 3 == 1) {
                failed += attemptPanel("UPDATE domainaliases SET name = '" + renamed + "' WHERE name = '" + alias + "'");
                failed += attempt({"--rename-domain-alias", "--domain-name=" + kDomain, "--old-domain-alias-name=" + alias,
                                   "--new-domain-alias-name=" + renamed, "--set-catchall", catchall});
            } else if (j % 3 == 2) {
                failed += attemptPanel("DELETE FROM domainaliases WHERE name = '" + alias + "'");
                failed += attempt({"--del-domain-alias", "--domain-name=" + kDomain, "--domain-alias-name=" + alias});
            }
        }
        // The file is written only after the last alias change, so the setters keep running
        // through all of them.
        boxwarden::test::writeFile(aliasesDone, "");
        return failed;
    });
    // Each setter runs again as soon as it is done, until the aliases are.
    for (int i = 0; i < setters; ++i)
        jobs.push_back([=] {
            int failed = 0;
            // do-while runs each setter at least once, even if the alias job has already finished.
            do {
                failed += attempt({"--set-catchall", "--domain-name=" + kDomain, catchall});
                std::ofstream(setterRuns, std::ios::app) << "run\n";
            } while (!fs::exists(aliasesDone));
            return failed;
        });
    EXPECT_EQ(0, runAtOnce(jobs));

    std::set<std::string> expected = expectedWorld({{"ref", "pw-ref"}}, {});
    // Beyond the usual world, the catch-all record "@domain target" is expected at the domain and
    // at each alias still in the panel.
    expected.insert("virtual @" + kDomain + " " + target);
    for (const std::string& alias : column("SELECT name FROM domainaliases WHERE dom_id = 1"))
        expected.insert("virtual @" + alias + " " + target);
    const Comparison c = compareItems(expected, foundWorld());
    const std::string runs = boxwarden::test::readFile(setterRuns);
    printFigures("catch-all and domain alias changes",
                 static_cast<int>(std::count(runs.begin(), runs.end(), '\n')) + aliases + 2 * aliases / 3, c);
    EXPECT_TRUE(c.lost.empty() && c.extra.empty()) << c.describe();
}

// 16 credential changes at once (eight new passwords, eight new mailboxes)
// while a reader holds the database for a second.
TEST_F(ConcurrentRuns, CredentialChangesWhileAReaderHoldsTheDatabase) {
    std::map<std::string, std::string> passwords;
    const int each = 8;
    // u0 to u7 get a mailbox with password "old" and u8 to u15 only a mail name; all of them must
    // end with "new-" plus their name.
    for (int i = 0; i < 2 * each; ++i) {
        const std::string name = "u" + std::to_string(i);
        panel("INSERT INTO mail (mail_name, dom_id) VALUES ('" + name + "', 1)");
        ok({"--add-mailname", "--domain-name=" + kDomain, "--mailname=" + name});
        if (i < each) ok({"--add-mailbox", "--domain-name=" + kDomain, "--mailname=" + name}, {{"KVO_PASSWORD", "old"}});
        passwords[name] = "new-" + name;
    }
    panel("INSERT INTO mail (mail_name, dom_id) VALUES ('ref', 1)");
    ok({"--add-mailname", "--domain-name=" + kDomain, "--mailname=ref"});
    ok({"--add-mailbox", "--domain-name=" + kDomain, "--mailname=ref"}, {{"KVO_PASSWORD", "pw-ref"}});
    passwords["ref"] = "pw-ref";

    std::vector<std::function<int()>> jobs;
    for (int i = 0; i < 2 * each; ++i) {
        const std::string name = "u" + std::to_string(i);
        // Names that already have a mailbox change their password, and the others get a new
        // mailbox.
        const std::string command = i < each ? "--set-password" : "--add-mailbox";
        jobs.push_back([=] {
            return attempt({command, "--domain-name=" + kDomain, "--mailname=" + name},
                           {{"KVO_PASSWORD", "new-" + name}});
        });
    }
    // From here until release() below, the reader holds the credentials database.
    HeldReader reader;
    const auto started = std::chrono::steady_clock::now();
    // The reader lets go after a second, while the runs keep retrying.
    const int failed = runAtOnce(jobs, [&reader] {
        usleep(1000 * 1000);
        reader.release();
    });
    // Milliseconds divided by 1000.0 give seconds with three decimals.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() /
        1000.0;
    EXPECT_EQ(0, failed);
    const Comparison c = compareItems(expectedWorld(passwords, {}), foundWorld());
    printFigures("credential changes beside a reader", 2 * each, c);
    std::cout << "[ figures ] the runs took " << seconds << " s beside a reader holding the database for 1 s"
              << std::endl;
    EXPECT_TRUE(c.lost.empty() && c.extra.empty()) << c.describe();
}

template <class Condition>
bool eventually(Condition condition) {
    // Polls up to 200 times, 50 ms apart, about ten seconds in all, then checks once more so the
    // result reflects the latest state.
    for (int i = 0; i < 200 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return condition();
}

// Whether some process waits for the lock on the file at path.
bool someoneWaitsFor(const std::string& path) {
    struct stat st;
    // Without the file there is no inode to look for, so nobody can be waiting.
    if (stat(path.c_str(), &st) != 0) return false;
    std::ifstream in("/proc/locks");
    // Lines of /proc/locks carry the file as major:minor:inode, so ":inode " matches the inode
    // field. A waiting request is listed on a line marked with "->".
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    for (std::string line; std::getline(in, line);)
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    return false;
}

// Holds the lock called name in a process of its own (so that no command
// started meanwhile inherits it) until the holder is destroyed.
class LockHolder {
public:
    explicit LockHolder(const std::string& name) {
        // path_ names the lock file for name, which someoneWaitsFor looks up by its inode.
        path_ = tavro::MKLock(name).path();
        // The child writes one byte once it holds the lock, and the parent waits for that byte
        // before the constructor returns.
        int ready[2];
        if (pipe(ready) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            // The child only writes, so it closes its copy of the read end.
            close(ready[0]);
            const tavro::MKLock lock(name);
            // _exit leaves without running the exit handlers and destructors the child inherited
            // from the test process.
            if (write(ready[1], "x", 1) != 1) _exit(1);
            // The child keeps the lock until it is killed.
            for (;;) pause();  // until killed
        }
        // With its own write end closed, the parent's read sees end of file if the child dies
        // without writing, instead of blocking forever.
        close(ready[1]);
        char c;
        // The read is retried only when a signal interrupts it; a byte or end of file ends the
        // wait.
        while (read(ready[0], &c, 1) < 0 && errno == EINTR) {
        }
        close(ready[0]);
    }
    ~LockHolder() { release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    const std::string& path() const { return path_; }
    void release() {
        if (pid_ <= 0) return;
        // The kernel drops the child's file lock when it dies, and waitStatus reaps the child so
        // that it is gone before the test goes on.
        kill(pid_, SIGKILL);
        boxwarden::test::waitStatus(pid_);
        // With pid_ at -1, the destructor's call after an explicit release does nothing.
        pid_ = -1;
    }

private:
    std::string path_;
    // -1 means there is no child to kill.
    pid_t pid_ = -1;
};

// The changes of what happens to unknown addresses, and of redirects, wait
// for the domain's lock before they read the panel's rows or change a file:
// while a holder keeps it, the command waits and nothing changes; once it
// lets go, the command makes its change.
TEST_F(ConcurrentRuns, UnknownAddressAndRedirectChangesWaitForTheDomainLock) {
    panel("INSERT INTO domainaliases (name, dom_id) VALUES ('alias.test', 1);"
          "INSERT INTO mail (mail_name, dom_id) VALUES ('ref', 1)");
    // The alias and the mail name are set up with the lock free, so the catch-all and redirect
    // cases have something to act on.
    ok({"--add-domain-alias", "--domain-name=" + kDomain, "--domain-alias-name=alias.test", "--set-reject"});
    ok({"--add-mailname", "--domain-name=" + kDomain, "--mailname=ref"});
    const std::string domain = "--domain-name=" + kDomain, ref = "--mailname=ref";
    const auto virtualTable = [] {
        std::string text;
        for (const std::string& item : tableItems(kVirtual)) text += item + "\n";
        return text;
    };
    const auto qmail = [] { return boxwarden::test::readFile(kMailnames + "/" + kDomain + "/ref/.qmail"); };
    // The cases run in order, and each must change its state from what the case before it left,
    // for example --set-reject after --set-catchall.
    const struct {
        std::vector<std::string> args;
        std::function<std::string()> state;  // what the command changes
    } cases[] = {
        {{"--set-catchall", domain, "--email=all@" + kDomain}, virtualTable},
        {{"--set-reject", domain}, virtualTable},
        {{"--set-bounce", domain, "--phrase=gone"}, virtualTable},
        {{"--unset-reject", domain}, virtualTable},
        {{"--add-redirect", domain, ref, "--redirect-email=x@elsewhere.test"}, qmail},
        {{"--remove-redirect", domain, ref, "--redirect-email=x@elsewhere.test"}, qmail},
    };
    for (const auto& c : cases) {
        const std::string before = c.state();
        // The holder takes the lock under the name "mail domain" followed by the domain, which is
        // the name these commands must wait on.
        LockHolder lock("mail domain " + kDomain);
        // The side function waits until the command blocks on the lock, checks that nothing has
        // changed yet, and then releases the lock so the command can finish.
        const int failed = runAtOnce({[&c] { return attempt(c.args); }}, [&] {
            EXPECT_TRUE(eventually([&] { return someoneWaitsFor(lock.path()); })) << c.args[0] << " took no lock";
            EXPECT_EQ(before, c.state()) << c.args[0] << " changed while the domain was locked";
            lock.release();
        });
        EXPECT_EQ(0, failed) << c.args[0];
        // runAtOnce has waited for the command by now, so its change must be visible.
        EXPECT_NE(before, c.state()) << c.args[0] << " changed nothing";
    }
}

class ConcurrentServiceRuns : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        // master.cf is saved before each test, so TearDown can put the listener back.
        masterCf_ = boxwarden::test::readFile(kMasterCf);
    }
    // Postfix stopped and the listener back, for the tests after this one.
    void TearDown() override {
        // Postfix is stopped, master.cf restored and master.cf.disabled removed, so later tests
        // start without a running Postfix and with the listener in place.
        boxwarden::test::runProgram({"/etc/init.d/postfix", "stop"}, {{"LANG", "C"}});
        boxwarden::test::writeFile(kMasterCf, masterCf_);
        fs::remove(kTavro + "/master.cf.disabled");
    }
    inline static const std::string kMasterCf = "/etc/postfix/master.cf";
    std::string masterCf_;
};

// A live Postfix: status reports, reloads and restarts at once, while the
// smtp listener is stopped. Afterwards one Postfix runs, and master.cf and
// master.cf.disabled hold the listener exactly once between them.
TEST_F(ConcurrentServiceRuns, StatusReloadRestartAndAListenerChangeAtOnce) {
    const RunResult start = boxwarden::test::runProgram({"/etc/init.d/postfix", "start"}, {{"LANG", "C"}});
    ASSERT_EQ(0, start.status) << start.out << start.err;
    // The exact text of the smtp line, spacing included, as it must appear in master.cf before the
    // test and once in master.cf.disabled after it.
    const std::string smtp = "smtp      inet  n       -       y       -       -       smtpd\n";
    ASSERT_NE(std::string::npos, boxwarden::test::readFile("/etc/postfix/master.cf").find(smtp));
    std::vector<std::function<int()>> jobs;
    int operations = 0;
    // Six status reports, two reloads, two restarts and one listener stop make 11 operations, all
    // started at once.
    for (int i = 0; i < 6; ++i, ++operations) jobs.push_back([] { return attempt({"--status-service", "--mail-component=mta"}); });
    for (const char* command : {"--reload-service", "--reload-service", "--restart-service", "--restart-service"}) {
        jobs.push_back([command] { return attempt({command, "--mail-component=mta"}); });
        ++operations;
    }
    jobs.push_back([] { return attempt({"--stop-service", "--mail-component=smtp"}); });
    ++operations;
    EXPECT_EQ(0, runAtOnce(jobs));

    std::set<std::string> found;
    // A restart's old master and qmgr may still be going away: wait for one
    // of each; two that stay (or none) fail after the bound.
    EXPECT_TRUE(eventually([] { return processesNamed("qmgr") == 1; })) << "Postfix runs again";
    if (eventually([] { return processesNamed("master") == 1; })) found.insert("one master");
    const std::string master = boxwarden::test::readFile("/etc/postfix/master.cf");
    const std::string disabled = boxwarden::test::readFile(kTavro + "/master.cf.disabled");
    if (master.find(smtp) == std::string::npos) found.insert("smtp out of master.cf");
    // find and rfind agree only when the line appears exactly once.
    if (disabled.find(smtp) != std::string::npos && disabled.find(smtp) == disabled.rfind(smtp))
        found.insert("smtp once in master.cf.disabled");
    const RunResult parsed = boxwarden::test::runProgram({"/usr/sbin/postconf", "-M"});
    // postconf -M reads master.cf; success with nothing on standard error counts as a readable
    // file.
    if (parsed.status == 0 && parsed.err.empty()) found.insert("master.cf reads");
    for (const std::string& dir : {std::string("/etc/postfix"), kTavro})
        for (const std::string& path : leftovers(dir)) found.insert("temporary file " + path);
    // Leftover temporary files in /etc/postfix or the tavro directory appear as extra items next
    // to the four expected ones.
    const Comparison c = compareItems(
        {"one master", "smtp out of master.cf", "smtp once in master.cf.disabled", "master.cf reads"}, found);
    printFigures("service commands on a live Postfix", operations, c);
    EXPECT_TRUE(c.lost.empty() && c.extra.empty())
        << c.describe() << master << "\n" << disabled << parsed.err << boxwarden::test::processList();
    // After all the runs, the status command itself must report the mta as running.
    EXPECT_EQ("mta is running\n", boxwarden::test::runBoxwarden({"--status-service", "--mail-component=mta"}).out);
}

}  // namespace
}  // namespace cmdtest
