// Batches apply each change at once, in order, and stop at the first failure.
#include "postfix/table_writer.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "postfix/errors.h"
#include "postmap_fixture.h"

namespace pf = tavro::mail::postfix;
using namespace boxwarden::test;

namespace {

TEST(TableWriter, AppliesEachChangeAtOnceInOrder) {
    // The table starts with one entry, which the batch's removal must delete.
    makeTable(kTablePath, "gone@a.test g\n");
    PostmapWrapper wrapper("");
    pf::TableWriter batch;
    batch.addChange(kTable, "first@a.test", "1");
    batch.addChange(kTable, "second@a.test", "2");
    const std::list<std::pair<std::string, std::string>> more{{"third@a.test", "3"}, {"fourth@a.test", "4"}};
    batch.addChanges(kTable, more.begin(), more.end());
    const std::list<std::string> keys{"gone@a.test"}, none;
    batch.removeChanges(kTable, keys.begin(), keys.end());
    batch.removeChanges(kTable, none.begin(), none.end());  // starts nothing

    // Each addChange makes its own postmap call followed by its pair, one addChanges call feeds
    // all its pairs to a single call, and the removal is one "-d -" call fed its keys; the empty
    // range adds no call.
    const std::string add = "-r -i " + kTable + "\n";
    EXPECT_EQ(wrapper.calls(), add + "first@a.test 1\n" + add + "second@a.test 2\n" + add +
                                   "third@a.test 3\nfourth@a.test 4\n" + "-d - " + kTable + "\ngone@a.test\n");
    EXPECT_EQ(dumpTable(kTable), (std::map<std::string, std::string>{
                                     {"first@a.test", "1"}, {"second@a.test", "2"}, {"third@a.test", "3"},
                                     {"fourth@a.test", "4"}}));
}

TEST(TableWriter, StopsAtTheFirstFailureKeepingEarlierChanges) {
    makeTable(kTablePath, "old@a.test o\n");
    pf::TableWriter batch;
    const auto apply = [&batch] {
        batch.addChange(kTable, "first@a.test", "1");
        // This table's directory does not exist, so this change throws; the first change was
        // already written and stays, and the third is never attempted.
        batch.addChange("hash:/var/spool/postfix/missing-dir/t", "second@a.test", "2");
        batch.addChange(kTable, "third@a.test", "3");
    };
    // No commit step is called, so the exception has to come out of an addChange call inside
    // apply.
    EXPECT_THROW(apply(), pf::PostfixConfigurationError);
    EXPECT_EQ(dumpTable(kTable), (std::map<std::string, std::string>{{"old@a.test", "o"}, {"first@a.test", "1"}}));
}

}  // namespace
