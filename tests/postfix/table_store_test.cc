// The lookup table store against the real postmap in the sandbox, with
// wrappers standing in for a postmap that fails.
#include "postfix/table_store.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "postfix/errors.h"
#include "postmap_fixture.h"
#include "support/sandbox_env.h"
#include "util/errors.h"

namespace pf = tavro::mail::postfix;
namespace db = tavro::mail::postfix::table_filters;
namespace fs = std::filesystem;
using namespace boxwarden::test;

namespace {

using Records = std::map<std::string, std::string>;
using RecordList = std::vector<std::pair<std::string, std::string>>;

// One filter through the in-place path or the whole-table rewrite.
template <class Filter>
void run(bool whole, const Filter& filter) {
    if (whole)
        pf::TableStore::rewriteRecords(kTable, filter);
    else
        pf::TableStore::filterRecords(kTable, filter);
}

TEST(TableStore, AddsReplacesAndRemovesRecords) {
    makeTable(kTablePath, "keep@a.test k\nold@a.test before\ngone@a.test g\nlater@a.test l\n");
    const RecordList added{{"new@a.test", "n1, n2@b.test"}, {"old@a.test", "after"}, {"-", "dash"}};
    pf::TableStore::addRecords(kTable, added.begin(), added.end());
    pf::TableStore::addRecord(kTable, "single@a.test", "s");
    EXPECT_EQ(dumpTable(kTable), (Records{{"keep@a.test", "k"}, {"old@a.test", "after"}, {"gone@a.test", "g"},
                                          {"later@a.test", "l"}, {"new@a.test", "n1, n2@b.test"},
                                          {"-", "dash"}, {"single@a.test", "s"}}));

    pf::TableStore::removeRecord(kTable, "gone@a.test");
    pf::TableStore::removeRecord(kTable, "absent@a.test");  // postmap exits 1, says nothing
    pf::TableStore::removeRecord(kTable, "-");              // a key, not "read keys from stdin"
    std::list<std::string> keys{"new@a.test", "absent2@a.test", "later@a.test"};
    pf::TableStore::removeRecords(kTable, keys.begin(), keys.end());

    EXPECT_EQ(dumpTable(kTable), (Records{{"keep@a.test", "k"}, {"old@a.test", "after"}, {"single@a.test", "s"}}));
    EXPECT_EQ(dirEntries(kDir), (std::set<std::string>{"t.db"})) << "no text source is kept";
}

TEST(TableStore, RefusesRecordsPostmapWouldMisread) {
    makeTable(kTablePath, "keep@a.test k\n");
    PostmapWrapper wrapper("");
    const RecordList bad{{"", "v"},           {" lead", "v"},     {"a b", "v"},
                         {"a\tb", "v"},       {"a\nb", "v"},      {std::string("a\0b", 3), "v"},
                         {"#comment", "v"},
                         {"k", "x\nk2 v2"},   {"k", ""},          {"k", " \t"},
                         {"k", std::string("a\0b", 3)}};
    for (const auto& [key, value] : bad) {
        EXPECT_THROW(pf::TableStore::addRecord(kTable, key, value), std::invalid_argument) << key << value;
        if (key.empty() || key[0] == '#' || key.find_first_of(std::string(" \t\n\0", 4)) != std::string::npos) {
            EXPECT_THROW(pf::TableStore::removeRecord(kTable, key), std::invalid_argument) << key;
        }
    }
    // One bad record refuses the whole range: nothing of it is added.
    const RecordList mixed{{"good@a.test", "g"}, {"bad key", "b"}};
    EXPECT_THROW(pf::TableStore::addRecords(kTable, mixed.begin(), mixed.end()), std::invalid_argument);
    const std::list<std::string> keys{"keep@a.test", "bad\nkey"};
    EXPECT_THROW(pf::TableStore::removeRecords(kTable, keys.begin(), keys.end()), std::invalid_argument);

    EXPECT_EQ(wrapper.calls(), "") << "postmap must not have been started";
    EXPECT_EQ(dumpTable(kTable), (Records{{"keep@a.test", "k"}}));
}

TEST(TableStore, EmptyRangesStartNoProcess) {
    makeTable(kTablePath, "keep@a.test k\n");
    PostmapWrapper wrapper("");
    const RecordList noRecords;
    const std::list<std::string> noKeys;
    pf::TableStore::addRecords(kTable, noRecords.begin(), noRecords.end());
    pf::TableStore::removeRecords(kTable, noKeys.begin(), noKeys.end());
    EXPECT_EQ(wrapper.calls(), "");
    // The wrapper does log the calls that do happen.
    pf::TableStore::removeRecord(kTable, "keep@a.test");
    EXPECT_EQ(wrapper.calls(), "-d keep@a.test " + kTable + "\n");
}

TEST(TableStore, PostmapFailuresBecomeExceptions) {
    enum Outcome { kNone, kConfiguration, kDatabase };
    struct Case {
        const char* script;  // runs before the real postmap
        std::function<void()> operation;
        Outcome outcome;
        std::string text;
    };
    const std::list<std::string> keys{"keep@a.test"};
    const auto add = [] { pf::TableStore::addRecord(kTable, "new@a.test", "v"); };
    const auto remove = [] { pf::TableStore::removeRecord(kTable, "keep@a.test"); };
    const auto removeMany = [&keys] { pf::TableStore::removeRecords(kTable, keys.begin(), keys.end()); };
    const Case cases[] = {
        {"echo 'postmap: fatal: lock table: Resource busy' >&2; exit 1", add, kConfiguration,
         "postmap: fatal: lock table: Resource busy\n"},
        {"exit 2", add, kConfiguration, "unknown error"},
        {"kill -KILL $$", add, kConfiguration, "unknown error"},
        {"echo 'postmap: fatal: open database t.db: No such file' >&2; exit 1", remove, kDatabase,
         "postmap: fatal: open database t.db: No such file\n"},
        {"echo 'postmap: warning: something odd' >&2; exit 1", remove, kNone, ""},
        {"kill -KILL $$", remove, kDatabase, ""},
        {"echo 'postmap: error: cannot delete' >&2; exit 1", removeMany, kDatabase,
         "postmap: error: cannot delete\n"},
    };
    for (const Case& c : cases) {
        makeTable(kTablePath, "keep@a.test k\n");
        PostmapWrapper wrapper(std::string(c.script));
        SCOPED_TRACE(c.script);
        try {
            c.operation();
            EXPECT_EQ(c.outcome, kNone);
        } catch (const pf::PostfixDatabaseError& e) {
            EXPECT_EQ(c.outcome, kDatabase);
            EXPECT_EQ(e.what(), c.text);
        } catch (const pf::PostfixConfigurationError& e) {
            EXPECT_EQ(c.outcome, kConfiguration);
            EXPECT_EQ(e.what(), c.text);
        }
    }
}

// A table of records in the shape the managers write, for the filter cases.
const char kMixedTable[] =
    "d.test anything\n"
    "info@d.test x@other.test\n"
    "list@other.test a@other.test, b@d.test, c@other.test\n"
    "only@other.test b@d.test,c@d.test\n"
    "bare@other.test a@other.test,c@other.test\n"
    "sub@other.test x@mail.d.test\n"
    "look@other.test x@myd.test\n"
    "mail.d.test v\n";

// Each case runs through the in-place path and through the whole-table rewrite.
TEST(TableStore, FiltersGiveTheSameRecordsInPlaceAndRewritten) {
    using DomainParts = db::ElementsFilter<db::ReplaceDomainPart>;
    using Rename = db::ElementsFilter<db::ReplaceElementFilter>;
    using MailboxRename = db::KeyValueFilter<db::ReplaceElementFilter, db::ReplaceElementFilter>;
    struct Case {
        const char* name;
        const char* table;
        std::function<void(bool)> rewrite;  // true: the whole-table rewrite
        Records expected;
    };
    const Case cases[] = {
        {"not in domain", kMixedTable,
         [](bool whole) { run(whole, db::ElementsFilter<db::NotInDomainFilter>({"d.test", false})); },
         {{"list@other.test", "a@other.test, c@other.test"},
          {"bare@other.test", "a@other.test, c@other.test"},
          {"sub@other.test", "x@mail.d.test"},
          {"look@other.test", "x@myd.test"},
          {"mail.d.test", "v"}}},
        {"not in domain or its subdomains", kMixedTable,
         [](bool whole) { run(whole, db::ElementsFilter<db::NotInDomainFilter>({"d.test", true})); },
         {{"list@other.test", "a@other.test, c@other.test"},
          {"bare@other.test", "a@other.test, c@other.test"},
          {"look@other.test", "x@myd.test"}}},
        {"domain part",
         "info@old.test a@old.test, b@x.test,old.test\nm@x.test s@mail.old.test\nmy@x.test q@myold.test\n",
         [](bool whole) { run(whole, DomainParts({"old.test", "new.test", false})); },
         {{"info@new.test", "a@new.test, b@x.test, new.test"},
          {"m@x.test", "s@mail.old.test"},
          {"my@x.test", "q@myold.test"}}},
        {"domain part with subdomains", "m@x.test s@mail.old.test\nmail.old.test v\n",
         [](bool whole) { run(whole, DomainParts({"old.test", "new.test", true})); },
         {{"m@x.test", "s@mail.new.test"}, {"mail.new.test", "v"}}},
        {"mail name",
         "o@d.test x@y.test\na@d.test o@d.test,O@d.test,oo@d.test\n",
         [](bool whole) { run(whole, Rename({"o@d.test", "n@d.test"})); },
         {{"n@d.test", "x@y.test"}, {"a@d.test", "n@d.test, O@d.test, oo@d.test"}}},
        {"mailbox of a mail name", "o@d.test d.test/o/Maildir/\np@d.test d.test/p/Maildir/\n",
         [](bool whole) {
             run(whole, MailboxRename({"o@d.test", "n@d.test"}, {"d.test/o/Maildir/", "d.test/n/Maildir/"}));
         },
         {{"n@d.test", "d.test/n/Maildir/"}, {"p@d.test", "d.test/p/Maildir/"}}},
    };
    for (const Case& c : cases) {
        for (const bool whole : {false, true}) {
            makeTable(kTablePath, c.table);
            c.rewrite(whole);
            EXPECT_EQ(dumpTable(kTable), c.expected) << c.name << (whole ? " (rewrite)" : " (in place)");
            EXPECT_EQ(dirEntries(kDir), (std::set<std::string>{"t.db"})) << c.name;
        }
    }
}

TEST(TableStore, RewriteThatChangesNothingRebuildsNothing) {
    // Lists as boxwarden writes them: a filter that keeps every record as it
    // is must not rebuild the table (one postmap run over every record).
    makeTable(kTablePath, "a@x.test b@y.test, c@y.test\nd@x.test e@y.test\n");
    struct stat before;
    ASSERT_EQ(stat((kTablePath + ".db").c_str(), &before), 0);
    PostmapWrapper wrapper("");
    pf::TableStore::filterRecords(kTable, db::ElementsFilter<db::NotInDomainFilter>({"none.test", false}));
    EXPECT_EQ(wrapper.calls(), "-s " + kTable + "\n");
    struct stat after;
    ASSERT_EQ(stat((kTablePath + ".db").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(dirEntries(kDir), (std::set<std::string>{"t.db"}));
    // One changed record is enough for a rebuild.
    pf::TableStore::rewriteRecords(kTable, db::ElementsFilter<db::NotInDomainFilter>({"y.test", false}));
    EXPECT_EQ(dumpTable(kTable), Records{});
    EXPECT_NE(wrapper.calls().find("\nhash:" + kTablePath + ".rewrite."), std::string::npos) << wrapper.calls();
}

TEST(TableStore, RewriteKeepsOwnerModeAndTheTextSource) {
    // A person's own text file at the table's path, deliberately different
    // from the database, must survive the rewrite untouched.
    makeTable(kTablePath, "a@x.test b@y.test,c@y.test\nd@x.test e@y.test\n");
    writeFile(kTablePath, "hand-written text\n");
    const passwd* popuser = getpwnam("popuser");
    ASSERT_NE(popuser, nullptr);
    ASSERT_EQ(chown((kTablePath + ".db").c_str(), popuser->pw_uid, popuser->pw_gid), 0);
    ASSERT_EQ(chmod((kTablePath + ".db").c_str(), 0640), 0);

    pf::TableStore::rewriteRecords(kTable, db::ElementsFilter<db::NotInDomainFilter>({"none.test", false}));

    EXPECT_EQ(dumpTable(kTable), (Records{{"a@x.test", "b@y.test, c@y.test"}, {"d@x.test", "e@y.test"}}));
    EXPECT_EQ(readFile(kTablePath), "hand-written text\n");
    struct stat st;
    ASSERT_EQ(stat((kTablePath + ".db").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, popuser->pw_uid);
    EXPECT_EQ(st.st_gid, popuser->pw_gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dirEntries(kDir), (std::set<std::string>{"t", "t.db"}));
}

TEST(TableStore, FailedDumpLeavesNoSourceBehind) {
    makeTable(kTablePath, "a@x.test b@y.test\n");
    PostmapWrapper wrapper("[ \"$1\" = -s ] && { echo 'postmap: fatal: dump broke' >&2; exit 1; }");
    try {
        pf::TableStore::filterRecords(kTable, db::ElementsFilter<db::NotInDomainFilter>({"x.test", false}));
        FAIL() << "the rewrite must fail";
    } catch (const pf::PostfixConfigurationError& e) {
        EXPECT_EQ(std::string(e.what()), "postmap: fatal: dump broke\n");
    }
    EXPECT_EQ(dirEntries(kDir), (std::set<std::string>{"t.db"}));
    EXPECT_EQ(dumpTable(kTable), (Records{{"a@x.test", "b@y.test"}}));
}

// The old table must answer every old key after a failed rewrite, and no
// temporary file may stay behind.
void expectOldTableIntact(const std::string& dir, const std::string& table, const Records& old,
                          const std::set<std::string>& entries) {
    // Looked up key by key (postmap -q), not dumped: this is how Postfix reads it.
    std::string keys;
    for (const auto& record : old) keys += record.first + "\n";
    const RunResult r = runProgram({kRealPostmap, "-q", "-", table}, {}, keys);
    EXPECT_EQ(r.status, 0) << r.err;
    Records answered;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        answered[line.substr(0, tab)] = line.substr(tab + 1);
    }
    EXPECT_EQ(answered, old);
    EXPECT_EQ(dirEntries(dir), entries);
}

TEST(TableStore, RewriteDyingAtTheRebuildKeepsTheOldTable) {
    const Records old{{"a@x.test", "b@y.test"}, {"c@x.test", "d@y.test"}, {"e@z.test", "f@y.test"}};
    makeTable(kTablePath, "a@x.test b@y.test\nc@x.test d@y.test\ne@z.test f@y.test\n");
    {
        // The rebuild (postmap with the new source as its only argument)
        // leaves a half-written database and the library's staging file,
        // then dies.
        PostmapWrapper wrapper(
            "if [ $# = 1 ]; then p=${1#*:}; echo half > \"$p.db\"; "
            "echo half > \"$(dirname \"$p\")/__db.$(basename \"$p\").db\"; kill -KILL $$; fi");
        EXPECT_THROW(pf::TableStore::rewriteRecords(
                         kTable, db::ElementsFilter<db::NotInDomainFilter>({"x.test", false})),
                     pf::PostfixConfigurationError);
    }
    expectOldTableIntact(kDir, kTable, old, {"t.db"});
    // The lock was released: the table can be changed again.
    pf::TableStore::addRecord(kTable, "g@x.test", "h@y.test");
}

TEST(TableStore, RewriteOnAFullDiskKeepsTheOldTable) {
    const std::string dir = "/var/spool/postfix/small";
    fs::create_directories(dir);
    ASSERT_EQ(mount("boxwarden-small", dir.c_str(), "tmpfs", 0, "size=512k"), 0) << strerror(errno);
    const std::string path = dir + "/t";
    const std::string table = "hash:" + path;
    Records old;
    std::string text;
    for (int i = 0; i < 300; ++i) {
        const std::string key = "key" + std::to_string(i) + "@small.test";
        old[key] = "value" + std::to_string(i) + "@elsewhere.test";
        text += key + " " + old[key] + "\n";
    }
    // The record the rewrite drops: a rewrite that changes nothing writes nothing.
    old["drop@gone.test"] = "value@elsewhere.test";
    text += "drop@gone.test value@elsewhere.test\n";
    makeTable(path, text);
    // Filled twice: without room for the new text source (its write fails),
    // and with room for the source but not for the new database beside it.
    for (const bool sourceFits : {false, true}) {
        SCOPED_TRACE(sourceFits ? "rebuild fails" : "source write fails");
        fs::remove(dir + "/filler");
        struct statvfs vfs;
        ASSERT_EQ(statvfs(dir.c_str(), &vfs), 0);
        const size_t room = sourceFits ? text.size() + 8192 : 0;
        const size_t free = vfs.f_bavail * vfs.f_frsize;
        ASSERT_GT(free, room);
        writeFile(dir + "/filler", std::string(free - room, 'x'));

        try {
            pf::TableStore::rewriteRecords(table,
                                              db::ElementsFilter<db::NotInDomainFilter>({"gone.test", false}));
            ADD_FAILURE() << "the rewrite must fail on a full disk";
        } catch (const pf::PostfixConfigurationError& e) {
            EXPECT_TRUE(sourceFits);
            EXPECT_NE(std::string(e.what()).find("No space left"), std::string::npos) << e.what();
        } catch (const tavro::SystemError& e) {
            EXPECT_FALSE(sourceFits);
            EXPECT_NE(std::string(e.what()).find("write " + path + ".rewrite."), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("No space left"), std::string::npos) << e.what();
        }
        expectOldTableIntact(dir, table, old, {"filler", "t.db"});
    }
    umount2(dir.c_str(), MNT_DETACH);
}

// Forks a process running body (exit status 0 when it returns, 1 when it throws).
pid_t forkRunning(const std::function<void()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        try {
            body();
            _exit(0);
        } catch (...) {
            _exit(1);
        }
    }
    return pid;
}

// Waits until the rewrite's text source has begun to fill, that is until
// the rewrite holds the lock and its dump is being read, then a little
// longer so the dump is well under way. False when that never happens.
bool waitForDumpInProgress() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& name : dirEntries(kDir)) {
            struct stat st;
            if (name.rfind("t.rewrite.", 0) == 0 && stat((kDir + "/" + name).c_str(), &st) == 0 && st.st_size > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Changes made while a large rewrite is dumping the table wait for the
// rewrite's lock; without it the rewrite's rename would throw them away.
TEST(TableStore, ChangesDuringARewriteAreKept) {
    const int kRecords = 100000;
    const int kChanges = 6;
    std::string text;
    for (int i = 0; i < kRecords; ++i)
        text += "key" + std::to_string(i) + "@big.test target" + std::to_string(i) + "@elsewhere.test\n";
    for (int i = 0; i < kChanges; ++i) text += "k" + std::to_string(i) + "@other.test t@elsewhere.test\n";
    auto key = [](int i) { return "key" + std::to_string(i) + "@big.test"; };
    auto added = [](int i) { return "added" + std::to_string(i) + "@big.test"; };
    struct Case {
        const char* name;
        std::function<void(int)> change;  // the i-th change, run while the rewrite dumps
        std::function<void(const Records&)> check;
    };
    const Case cases[] = {
        {"additions", [&](int i) { pf::TableStore::addRecord(kTable, added(i), "new@elsewhere.test"); },
         [&](const Records& after) {
             for (int i = 0; i < kChanges; ++i) EXPECT_EQ(after.count(added(i)), 1u) << i;
             EXPECT_EQ(after.size(), size_t(kRecords + kChanges));
         }},
        {"removals", [&](int i) { pf::TableStore::removeRecord(kTable, key(i)); },
         [&](const Records& after) {
             for (int i = 0; i < kChanges; ++i) EXPECT_EQ(after.count(key(i)), 0u) << i;
             EXPECT_EQ(after.size(), size_t(kRecords - kChanges));
         }},
        {"a second rewrite",
         [&](int i) {
             if (i == 0)
                 pf::TableStore::rewriteRecords(kTable,
                                                   db::ElementsFilter<db::NotInDomainFilter>({"big.test", false}));
         },
         [&](const Records& after) {
             // Both rewrites took effect: nothing of other.test, nothing of big.test.
             EXPECT_EQ(after.size(), 0u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeTable(kTablePath, text);
        const pid_t rewriter = forkRunning([] {
            pf::TableStore::rewriteRecords(kTable, db::ElementsFilter<db::NotInDomainFilter>({"other.test", false}));
        });
        ASSERT_GE(rewriter, 0);
        ASSERT_TRUE(waitForDumpInProgress());
        std::vector<pid_t> changers;
        for (int i = 0; i < kChanges; ++i) {
            changers.push_back(forkRunning([&, i] { c.change(i); }));
            ASSERT_GE(changers.back(), 0);
        }
        for (pid_t pid : changers) EXPECT_EQ(waitStatus(pid), 0);
        EXPECT_EQ(waitStatus(rewriter), 0);
        c.check(dumpTable(kTable));
        EXPECT_EQ(dirEntries(kDir), (std::set<std::string>{"t.db"}));
    }
}

// A rewrite killed by a signal leaves its text source and database behind;
// the next rewrite of that table, holding its lock, removes them, and
// nothing of another table or not made by a rewrite.
TEST(TableStore, RewriteRemovesWhatAKilledRewriteLeft) {
    makeTable(kTablePath, "a@x.test b@y.test\n");
    const std::set<std::string> leftovers{"t.rewrite.Ab3xYz", "t.rewrite.Ab3xYz.db", "t.rewrite.q1W2e3",
                                          "__db.t.rewrite.q1W2e3.db"};
    const std::set<std::string> kept{"t.db", "u.rewrite.Ab3xYz", "u.rewrite.Ab3xYz.db", "t.rewrite.notes",
                                     "t.rewrite.Ab3xYz.bak", "t.rewritten"};
    for (const std::string& name : leftovers) writeFile(kDir + "/" + name, "left\n");
    for (const std::string& name : kept)
        if (name != "t.db") writeFile(kDir + "/" + name, "mine\n");
    pf::TableStore::rewriteRecords(kTable, db::ElementsFilter<db::NotInDomainFilter>({"none.test", false}));
    EXPECT_EQ(dirEntries(kDir), kept);
    EXPECT_EQ(dumpTable(kTable), (Records{{"a@x.test", "b@y.test"}}));
}

}  // namespace
