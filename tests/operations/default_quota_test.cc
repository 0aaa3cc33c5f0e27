// Mailbox quotas that follow the domain's default, read from a real panel
// database.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "db/panel_fixture.h"
#include "operations/default_quota.h"
#include "storage/maildir_manager.h"
#include "support/mariadb.h"

namespace {

namespace fs = boost::filesystem;
using tavro::mail::MaildirManager;
using tavro::mail::operations::rm_mbox_quota;
using tavro::mail::operations::store_default_mbox_quota;

// The whole binary shares one server.
::testing::Environment* const panelDatabase =
    ::testing::AddGlobalTestEnvironment(new boxwarden::test::PanelDatabase);

class DefaultQuotaTest : public dbtest::PanelFixture {
protected:
    void SetUp() override {
        dbtest::PanelFixture::SetUp();
        for (const auto& [domain, mailname] : homes) {
            fs::remove_all(home(domain, mailname));
            MaildirManager::getInstance().createMailnameHome(domain, mailname);
            // Attachments count against the quota; these tests are about the limit alone.
            fs::remove_all(home(domain, mailname) + "/@attachments");
        }
    }

    static std::string home(const std::string& domain, const std::string& mailname) {
        return MaildirManager::getInstance().getMailnameHome(domain, mailname);
    }
    // The limit line of the mailbox's maildirsize, or "none".
    static std::string limit(const std::string& domain, const std::string& mailname) {
        std::ifstream in(home(domain, mailname) + "/Maildir/maildirsize");
        if (!in) return "none";
        std::string line;
        std::getline(in, line);
        return line;
    }

    const std::vector<std::pair<std::string, std::string>> homes = {
        {"example.com", "john"}, {"example.com", "mary"}, {"example.com", "solo"}, {"lonely.org", "nolimit"},
        {"nulllimit.test", "nulled"}, {"q'uote.test", "o'brien"}, {"q'uote.test", "obrien"},
    };
};

TEST_F(DefaultQuotaTest, DomainDefaultReachesOnlyMailnamesFollowingIt) {
    EXPECT_NE(0, store_default_mbox_quota("example.com", 7000));
    EXPECT_EQ("7000S,0C", limit("example.com", "john"));
    EXPECT_EQ("7000S,0C", limit("example.com", "solo"));
    EXPECT_EQ("none", limit("example.com", "mary"));  // has a quota of its own
    // The quote in the domain is a value in the query, not an end to it.
    EXPECT_NE(0, store_default_mbox_quota("q'uote.test", -1));
    EXPECT_EQ("0S,0C", limit("q'uote.test", "o'brien"));
    EXPECT_EQ("none", limit("q'uote.test", "obrien"));
    EXPECT_NE(0, store_default_mbox_quota("empty.test", 100));
}

TEST_F(DefaultQuotaTest, RemovedQuotaFallsBackToTheDomainLimit) {
    struct Case {
        const char* domain;
        const char* mailname;
        const char* expected;
    } cases[] = {
        {"example.com", "mary", "5000S,0C"},
        {"lonely.org", "nolimit", "0S,0C"},     // the domain has no limits
        {"nulllimit.test", "nulled", "0S,0C"},  // its mbox_quota limit is NULL
    };
    for (const Case& c : cases) {
        EXPECT_NE(0, rm_mbox_quota(c.domain, c.mailname)) << c.domain;
        EXPECT_EQ(c.expected, limit(c.domain, c.mailname)) << c.domain;
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(0, rm_mbox_quota("nope.test", "john"));
    EXPECT_EQ("No such domain nope.test\n", ::testing::internal::GetCapturedStderr());
}

TEST_F(DefaultQuotaTest, NothingIsWrittenWithoutTheDatabase) {
    {
        dbtest::LimitsTableAway away;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(0, rm_mbox_quota("example.com", "john"));
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ("Unable to query domain limit mbox_quota: Table 'kvo.Limits' doesn't exist\n", err);
    }
    {
        boxwarden::test::PanelDatabaseUnreachable unreachable;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(0, rm_mbox_quota("example.com", "john"));
        EXPECT_EQ(0, store_default_mbox_quota("example.com", 100));
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find("unable to connect to MySQL\n")) << err;
        // The operation's form turns it into a filesystem error.
        EXPECT_THROW(tavro::mail::operations::removeMailboxQuota("example.com", "john"),
                     fs::filesystem_error);
    }
    EXPECT_EQ("none", limit("example.com", "john"));
    EXPECT_EQ("none", limit("example.com", "solo"));
}

}  // namespace
