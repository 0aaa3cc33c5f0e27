// The domain manager's records that no command of this folder's tests
// reaches through the binary: bounce and catch-all entries and domain-alias
// maps, against real tables, over the names the caller hands over.
#include "postfix/domain_manager.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>

#include "postmap_fixture.h"

namespace pf = tavro::mail::postfix;
using namespace boxwarden::test;

namespace {

using Records = std::map<std::string, std::string>;

const std::string kVirtualPath = kDir + "/virtual";
const std::string kAliasesPath = kDir + "/aliases";

Records dumpVirtual() { return dumpTable("hash:" + kVirtualPath); }
Records dumpAliases() { return dumpTable("hash:" + kAliasesPath); }

TEST(DomainManager, BounceEntriesPerDomain) {
    struct Case {
        std::string message;
        std::string value;
    };
    const Case cases[] = {
        // No message: the program alone, no argument.
        {"", "\"|/usr/lib/tavro-9.0/bouncemessage\""},
        // Several lines become one, quoted for the shell twice.
        {"No such user\nhere", "\"|/usr/lib/tavro-9.0/bouncemessage No\\\\\\ such\\\\\\ user\\\\\\ here\""},
    };
    for (const Case& c : cases) {
        makeTable(kVirtualPath, "@a.test old@x.test\n");
        makeTable(kAliasesPath, "");
        pf::TableWriter batch;
        pf::DomainManager::setBounceFor(batch, {"a.test", "b.test"}, c.message);
        EXPECT_EQ((Records{{"_tavro_bounce_a.test", c.value}, {"_tavro_bounce_b.test", c.value}}), dumpAliases());
        EXPECT_EQ((Records{{"@a.test", "_tavro_bounce_a.test@localhost.localdomain"},
                           {"@b.test", "_tavro_bounce_b.test@localhost.localdomain"}}),
                  dumpVirtual());
    }
}

// A catch-all replaces the bounce entry of the same key and is removed
// alone when the domain has no aliases.
TEST(DomainManager, CatchallReplacesBounceAndGoes) {
    makeTable(kVirtualPath, "john@a.test john@a.test\n");
    makeTable(kAliasesPath, "");
    pf::TableWriter batch;
    pf::DomainManager::setBounceFor(batch, {"a.test"}, "gone");
    pf::DomainManager::createCatchallFor(batch, {"a.test"}, "all@a.test");
    EXPECT_EQ((Records{{"@a.test", "all@a.test"}, {"john@a.test", "john@a.test"}}), dumpVirtual());
    pf::DomainManager::removeCatchallFor(batch, {"a.test"});
    EXPECT_EQ((Records{{"john@a.test", "john@a.test"}}), dumpVirtual());
}

TEST(DomainManager, DomainAliasWithoutMailnamesAndItsRenameAndRemoval) {
    makeTable(kVirtualPath, "john@a.test john@a.test\nfwd@a.test john@b.test\n");
    pf::DomainManager::createDomainAlias("a.test", "b.test", {});
    Records expected = {{"john@a.test", "john@a.test"}, {"fwd@a.test", "john@b.test"}, {"b.test", "1"}};
    for (const char* local : pf::DomainManager::stdAddresses)
        expected[std::string(local) + "@b.test"] = std::string(local) + "@localhost.localdomain";
    EXPECT_EQ(expected, dumpVirtual());

    pf::DomainManager::renameDomainAlias("b.test", "c.test");
    const Records renamed = dumpVirtual();
    EXPECT_EQ("john@c.test", renamed.at("fwd@a.test"));
    EXPECT_EQ("postmaster@localhost.localdomain", renamed.at("postmaster@c.test"));
    EXPECT_EQ("1", renamed.at("c.test"));
    EXPECT_EQ(0u, renamed.count("b.test"));

    pf::DomainManager::removeDomainAlias("c.test");
    EXPECT_EQ((Records{{"john@a.test", "john@a.test"}}), dumpVirtual());
}

}  // namespace
