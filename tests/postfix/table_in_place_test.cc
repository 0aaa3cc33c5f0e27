// Filters applied in place against the whole-table rewrite: the same random
// sequences through both must leave the same records, and lookups during an
// in-place change must never miss an address that exists before and after.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "postfix/table_index.h"
#include "postfix/table_store.h"
#include "postmap_fixture.h"
#include "support/sandbox_env.h"

namespace pf = tavro::mail::postfix;
namespace tf = tavro::mail::postfix::table_filters;
using namespace boxwarden::test;
using Records = std::map<std::string, std::string>;

namespace {

// The dump with its lines sorted: a hash table's record order depends on
// how it was built, its records do not.
std::string sortedDump(const std::string& table) {
    const RunResult r = runProgram({kRealPostmap, "-s", table});
    if (r.status != 0) throw std::runtime_error("postmap -s: " + r.err);
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

ino_t inodeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Domains that overlap as the filters see them: subdomains, a name that
// only ends like another, and aliases of the first.
const std::vector<std::string> kDomains{"a.test", "mail.a.test", "xa.test", "b.test", "sub.b.test", "al.test",
                                        "al2.test"};
const std::vector<std::string> kLocals{"o", "n", "info", "postmaster", "x"};

struct World {
    std::mt19937 random;
    template <class T>
    const T& pick(const std::vector<T>& from) {
        return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
    }
    bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; }
    std::string address() { return pick(kLocals) + "@" + pick(kDomains); }
    // A key: an address, a catch-all or a bare domain (a domain alias's mark).
    std::string key() {
        const int kind = std::uniform_int_distribution<int>(0, 9)(random);
        if (kind < 7) return address();
        if (kind < 9) return "@" + pick(kDomains);
        return pick(kDomains);
    }
    // A value as boxwarden writes it, or a list as a person might, with
    // its own separators, and now and then a mailbox path.
    std::string value() {
        if (chance(15)) return pick(kDomains) + "/" + pick(kLocals) + "/Maildir/";
        std::string text = chance(10) ? "1" : address();
        const int more = chance(25) ? std::uniform_int_distribution<int>(1, 2)(random) : 0;
        static const std::vector<std::string> separators{",", ", ", " ", " ,  "};
        for (int i = 0; i < more; ++i) text += pick(separators) + address();
        return text;
    }
};

template <class Filter>
void both(const std::string& inPlace, const std::string& rewritten, const Filter& filter) {
    pf::TableStore::filterRecords(inPlace, filter);
    pf::TableStore::rewriteRecords(rewritten, filter);
}

TEST(TableInPlace, RandomSequencesMatchTheWholeTableRewrite) {
    const std::string inPlacePath = kDir + "/in-place";
    const std::string rewrittenPath = kDir + "/rewritten";
    const std::string inPlace = "hash:" + inPlacePath;
    const std::string rewritten = "hash:" + rewrittenPath;
    int keptInPlace = 0;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        World world{std::mt19937(seed)};
        std::string text;
        for (int i = 0; i < 40; ++i) text += world.key() + " " + world.value() + "\n";
        makeTable(inPlacePath, text);
        makeTable(rewrittenPath, text);
        for (int step = 0; step < 12; ++step) {
            const std::string from = world.pick(kDomains);
            const std::string to = world.pick(kDomains);
            const bool subdomains = world.chance(50);
            const std::string oldAddress = world.address();
            const std::string newAddress = world.address();
            std::ostringstream what;
            const ino_t before = inodeOf(inPlacePath + ".db");
            switch (std::uniform_int_distribution<int>(0, 6)(world.random)) {
                case 6: {
                    // A person's own postmap run, past the store and its index.
                    what << "changed behind the store";
                    const std::string record = world.key() + " " + world.value() + "\n";
                    const std::string gone = world.key() + "\n";
                    for (const std::string& table : {inPlace, rewritten}) {
                        ASSERT_EQ(runProgram({kRealPostmap, "-r", "-i", table}, {}, record).status, 0);
                        runProgram({kRealPostmap, "-d", "-", table}, {}, gone);
                    }
                    break;
                }
                case 0:
                    what << "not in " << from << (subdomains ? " or below" : "");
                    both(inPlace, rewritten,
                         tf::ElementsFilter<tf::NotInDomainFilter>(tf::NotInDomainFilter(from, subdomains)));
                    break;
                case 1:
                    what << "domain " << from << " to " << to << (subdomains ? " with subdomains" : "");
                    both(inPlace, rewritten,
                         tf::ElementsFilter<tf::ReplaceDomainPart>(tf::ReplaceDomainPart(from, to, subdomains)));
                    break;
                case 2:
                    what << "element " << oldAddress << " to " << newAddress;
                    both(inPlace, rewritten,
                         tf::ElementsFilter<tf::ReplaceElementFilter>(tf::ReplaceElementFilter(oldAddress, newAddress)));
                    break;
                case 3: {
                    what << "mailbox " << oldAddress << " to " << newAddress;
                    const std::string oldLocal = oldAddress.substr(0, oldAddress.find('@'));
                    const std::string newLocal = newAddress.substr(0, newAddress.find('@'));
                    const std::string domain = oldAddress.substr(oldAddress.find('@') + 1);
                    both(inPlace, rewritten,
                         tf::KeyValueFilter<tf::ReplaceElementFilter, tf::ReplaceElementFilter>(
                             tf::ReplaceElementFilter(oldAddress, newAddress),
                             tf::ReplaceElementFilter(domain + "/" + oldLocal + "/Maildir/",
                                                      domain + "/" + newLocal + "/Maildir/")));
                    break;
                }
                case 4: {
                    // A mail name renamed at several domains at once.
                    const std::string oldLocal = oldAddress.substr(0, oldAddress.find('@'));
                    const std::string newLocal = newAddress.substr(0, newAddress.find('@'));
                    what << "names " << oldLocal << " to " << newLocal << " at " << from << " and " << to;
                    both(inPlace, rewritten,
                         tf::ElementsFilter<tf::ReplaceElementsFilter>(tf::ReplaceElementsFilter(
                             {{oldLocal + "@" + from, newLocal + "@" + from}, {oldLocal + "@" + to, newLocal + "@" + to}})));
                    break;
                }
                default: {
                    what << "added records";
                    std::vector<std::pair<std::string, std::string>> records;
                    for (int i = 0; i < 3; ++i) records.emplace_back(world.key(), world.value());
                    pf::TableStore::addRecords(inPlace, records.begin(), records.end());
                    pf::TableStore::addRecords(rewritten, records.begin(), records.end());
                }
            }
            ASSERT_EQ(sortedDump(inPlace), sortedDump(rewritten)) << "seed " << seed << " step " << step << ": "
                                                                  << what.str();
            if (inodeOf(inPlacePath + ".db") == before) ++keptInPlace;
        }
    }
    // The sequences must really have gone through the in-place path.
    EXPECT_GT(keptInPlace, 0);
}

// Once the index describes the table, a filter finds its records without
// reading the table; a table changed behind the index (a person's postmap,
// a restored file) is noticed and the index rebuilt before it is used.
TEST(TableInPlace, FindsRecordsThroughAnIndexThatIsNeverTrustedStale) {
    makeTable(kTablePath, "a@x.test b@y.test\nc@x.test d@z.test\n");
    using NotIn = tf::ElementsFilter<tf::NotInDomainFilter>;
    pf::TableStore::filterRecords(kTable, NotIn(tf::NotInDomainFilter("none.test", false)));  // builds the index
    pf::TableStore::addRecord(kTable, "e@x.test", "f@y.test");                              // followed by it
    {
        PostmapWrapper wrapper("");
        pf::TableStore::filterRecords(kTable, NotIn(tf::NotInDomainFilter("z.test", false)));
        EXPECT_EQ(wrapper.calls().find("-s "), std::string::npos) << wrapper.calls();
    }
    EXPECT_EQ(dumpTable(kTable), (Records{{"a@x.test", "b@y.test"}, {"e@x.test", "f@y.test"}}));

    struct Case {
        const char* name;
        std::function<void()> behindTheBack;
    };
    const Case cases[] = {
        {"a person's postmap -i",
         [] { ASSERT_EQ(runProgram({kRealPostmap, "-i", kTable}, {}, "g@x.test h@y.test\n").status, 0); }},
        {"a restored table", [] { makeTable(kTablePath, "a@x.test b@y.test\ne@x.test f@y.test\ng@x.test h@y.test\n"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeTable(kTablePath, "a@x.test b@y.test\ne@x.test f@y.test\n");
        pf::TableStore::filterRecords(kTable, NotIn(tf::NotInDomainFilter("none.test", false)));
        c.behindTheBack();
        pf::TableStore::filterRecords(kTable, tf::ElementsFilter<tf::ReplaceDomainPart>(
                                                  tf::ReplaceDomainPart("y.test", "w.test", false)));
        EXPECT_EQ(dumpTable(kTable), (Records{{"a@x.test", "b@w.test"}, {"e@x.test", "f@w.test"},
                                              {"g@x.test", "h@w.test"}}));
    }
}

// An index written by an earlier layout, describing the table as it is now
// and holding records of its own: it is rebuilt, not read, and the rebuilt
// one serves the next change without a dump.
TEST(TableInPlace, AnIndexOfAnotherLayoutIsRebuiltNotRead) {
    makeTable(kTablePath, "a@x.test b@y.test\nc@x.test d@z.test\n");
    const auto identity = pf::FileIdentity::of(kTablePath + ".db");
    ASSERT_TRUE(identity);
    ::unlink((kTablePath + ".index").c_str());
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((kTablePath + ".index").c_str(), &raw), SQLITE_OK);
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
        // The layout before this one: keys as written, values in a
        // column of their own, finders naming keys.
        const std::string sql =
            "CREATE TABLE described(id INTEGER PRIMARY KEY, device, inode, size, mtime_ns);"
            "CREATE TABLE records(key TEXT, value TEXT, odd INTEGER);"
            "CREATE TABLE elements(relement TEXT, key TEXT);"
            "INSERT INTO records VALUES ('q@x.test', 'r@y.test', 0);"
            "INSERT INTO elements VALUES ('tset.x@q', 'q@x.test'), ('tset.y@r', 'q@x.test');"
            "INSERT INTO described VALUES (1, " + std::to_string(identity->device) + ", " +
            std::to_string(identity->inode) + ", " + std::to_string(identity->size) + ", " +
            std::to_string(identity->mtimeNs) + "); PRAGMA user_version = 2;";
        ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    using Replace = tf::ElementsFilter<tf::ReplaceDomainPart>;
    pf::TableStore::filterRecords(kTable, Replace(tf::ReplaceDomainPart("y.test", "w.test", false)));
    EXPECT_EQ(dumpTable(kTable), (Records{{"a@x.test", "b@w.test"}, {"c@x.test", "d@z.test"}}));
    PostmapWrapper wrapper("");
    pf::TableStore::filterRecords(kTable, Replace(tf::ReplaceDomainPart("z.test", "v.test", false)));
    EXPECT_EQ(wrapper.calls().find("-s "), std::string::npos) << wrapper.calls();
    EXPECT_EQ(dumpTable(kTable), (Records{{"a@x.test", "b@w.test"}, {"c@x.test", "d@v.test"}}));
}

// A change of more records than are worth changing one by one goes to the
// rewrite, whether its records were found through the index or the dump,
// and the table and its index stay right for the next change.
TEST(TableInPlace, ChangesPastTheLimitAreRewritten) {
    std::string text = "a@keep.test b@big.test\nc@keep.test d@keep.test\n";
    for (int i = 0; i < 10050; ++i)
        text += "u" + std::to_string(i) + "@big.test u" + std::to_string(i) + "@big.test\n";
    using NotIn = tf::ElementsFilter<tf::NotInDomainFilter>;
    for (const bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "through the index" : "through the dump");
        makeTable(kTablePath, text);
        ::unlink((kTablePath + ".index").c_str());
        if (indexed) pf::TableStore::filterRecords(kTable, NotIn(tf::NotInDomainFilter("none.test", false)));
        pf::TableStore::filterRecords(kTable, NotIn(tf::NotInDomainFilter("big.test", false)));
        EXPECT_EQ(dumpTable(kTable), (Records{{"c@keep.test", "d@keep.test"}}));
        pf::TableStore::filterRecords(kTable, tf::ElementsFilter<tf::ReplaceDomainPart>(
                                                  tf::ReplaceDomainPart("keep.test", "kept.test", false)));
        EXPECT_EQ(dumpTable(kTable), (Records{{"c@kept.test", "d@kept.test"}}));
    }
}

// A mail name renamed back and forth while lookups run: the address that
// points at it stays answered throughout, and at every moment the old or
// the new name is there.
TEST(TableInPlace, LookupsNeverMissDuringARename) {
    std::string text = "alias@d.test o@d.test\no@d.test o@d.test\n";
    for (int i = 0; i < 2000; ++i) text += "k" + std::to_string(i) + "@other.test t@elsewhere.test\n";
    makeTable(kTablePath, text);
    std::atomic<bool> done{false};
    std::atomic<int> lookups{0};
    std::string failure;
    std::thread reader([&] {
        while (!done) {
            const RunResult alias = runProgram({kRealPostmap, "-q", "alias@d.test", kTable});
            const RunResult either = runProgram({kRealPostmap, "-q", "-", kTable}, {}, "o@d.test\nn@d.test\n");
            if (alias.status != 0 || either.out.empty()) {
                failure = "alias: " + std::to_string(alias.status) + " " + alias.err + "; names: " + either.out;
                return;
            }
            ++lookups;
        }
    });
    using Rename = tf::ElementsFilter<tf::ReplaceElementFilter>;
    for (int i = 0; i < 30 && failure.empty(); ++i) {
        pf::TableStore::filterRecords(kTable, Rename(tf::ReplaceElementFilter("o@d.test", "n@d.test")));
        pf::TableStore::filterRecords(kTable, Rename(tf::ReplaceElementFilter("n@d.test", "o@d.test")));
    }
    done = true;
    reader.join();
    EXPECT_EQ(failure, "");
    EXPECT_GT(lookups.load(), 0);
    EXPECT_EQ(dumpTable(kTable).at("alias@d.test"), "o@d.test");
}

}  // namespace
