// The DomainKeys store on the sandbox's private /etc/domainkeys.
#include "companions/domainkeys.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "postfix/postmap_fixture.h"
#include "support/child_capture.h"

namespace {

namespace fs = std::filesystem;
using boxwarden::test::dirEntries;
using boxwarden::test::readFile;
using boxwarden::test::runInChild;
using boxwarden::test::writeFile;

const std::string kRoot = "/etc/domainkeys";
const std::string kKey = "/tmp/dk.key";
const std::string kKeyText = "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\n";

std::string keyOf(const std::string& domain) { return kRoot + "/" + domain + "/default"; }

gid_t popuserGroup() {
    const struct group* g = getgrnam("popuser");
    return g ? g->gr_gid : 0;
}

class DomainKeys : public ::testing::Test {
protected:
    void SetUp() override { writeFile(kKey, kKeyText); }
};

TEST_F(DomainKeys, InstalledForTwoDomainsOneInCapitalsAndRemovedAgain) {
    ASSERT_EQ(0, set_domain_key("Example.COM,other.test", kKey.c_str()));
    EXPECT_EQ((std::set<std::string>{"example.com", "other.test"}), dirEntries(kRoot));
    for (const char* domain : {"example.com", "other.test"}) {
        struct stat st;
        ASSERT_EQ(0, lstat(keyOf(domain).c_str(), &st)) << domain;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0440u, st.st_mode & 07777);
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(popuserGroup(), st.st_gid);
        EXPECT_EQ(kKeyText, readFile(keyOf(domain)));
        ASSERT_EQ(0, lstat((kRoot + "/" + domain).c_str(), &st));
        EXPECT_EQ(0755u, st.st_mode & 07777);
        EXPECT_EQ((std::set<std::string>{"default"}), dirEntries(kRoot + "/" + domain));
    }
    EXPECT_TRUE(domainkeys_enabled("EXAMPLE.com"));
    MallocString path(get_domainkeys_file("Example.COM"));
    ASSERT_TRUE(path);
    EXPECT_EQ(keyOf("example.com"), path.get());

    // Installing again replaces the key in place.
    writeFile(kKey, "new key\n");
    ASSERT_EQ(0, set_domain_key("example.com", kKey.c_str()));
    EXPECT_EQ("new key\n", readFile(keyOf("example.com")));

    ASSERT_EQ(0, remove_domain_key("example.com,OTHER.test"));
    EXPECT_TRUE(dirEntries(kRoot).empty());
    EXPECT_TRUE(fs::is_directory(kRoot));
    EXPECT_FALSE(domainkeys_enabled("example.com"));
}

// A trailing comma must not name the whole store: only the named domain goes.
TEST_F(DomainKeys, EmptyElementsAreSkipped) {
    ASSERT_EQ(0, set_domain_key("a.test,b.test,", kKey.c_str()));
    EXPECT_EQ((std::set<std::string>{"a.test", "b.test"}), dirEntries(kRoot));
    ASSERT_EQ(0, remove_domain_key("a.test,"));
    EXPECT_EQ((std::set<std::string>{"b.test"}), dirEntries(kRoot));
    ASSERT_EQ(0, remove_domain_key(",,b.test"));
    EXPECT_TRUE(dirEntries(kRoot).empty());
    EXPECT_TRUE(fs::is_directory(kRoot));
}

TEST_F(DomainKeys, InvalidNamesRefuseTheWholeListBeforeAnyChange) {
    ASSERT_EQ(0, set_domain_key("kept.test", kKey.c_str()));
    const struct {
        const char* list;
        const char* message;
    } cases[] = {
        {"", "No domain name given in ''\n"},
        {",", "No domain name given in ','\n"},
        {"..", "Invalid domain name '..'\n"},
        {".", "Invalid domain name '.'\n"},
        {"new.test,../etc", "Invalid domain name '../etc'\n"},
        {"new.test,kept.test/default", "Invalid domain name 'kept.test/default'\n"},
        {"new.test,a b.test", "Invalid domain name 'a b.test'\n"},
        {"new.test,a.test\n", "Invalid domain name 'a.test\\n'\n"},
    };
    for (const auto& c : cases) {
        auto set = runInChild([&] { return set_domain_key(c.list, kKey.c_str()); });
        EXPECT_EQ(255, set.status) << c.list;
        EXPECT_EQ(c.message, set.err) << c.list;
        auto removed = runInChild([&] { return remove_domain_key(c.list); });
        EXPECT_EQ(255, removed.status) << c.list;
        EXPECT_EQ(c.message, removed.err) << c.list;
        EXPECT_EQ((std::set<std::string>{"kept.test"}), dirEntries(kRoot)) << c.list;
        EXPECT_EQ(kKeyText, readFile(keyOf("kept.test")));
    }
    EXPECT_EQ(nullptr, MallocString(get_domainkeys_file(nullptr)).get());
    EXPECT_EQ(nullptr, MallocString(get_domainkeys_file("")).get());
    EXPECT_EQ(nullptr, MallocString(get_domainkeys_file("..")).get());
    EXPECT_EQ(nullptr, MallocString(get_domainkeys_file("kept.test,")).get());
    EXPECT_FALSE(domainkeys_enabled(".."));
}

TEST_F(DomainKeys, KeyFileMustBeARegularFileNotALink) {
    fs::create_symlink(kKey, "/tmp/dk.link");
    fs::create_directory("/tmp/dk.dir");
    const struct {
        const char* file;
        const char* message;
    } cases[] = {
        {"/tmp/dk.link", "No source file '/tmp/dk.link': Too many levels of symbolic links\n"},
        {"/tmp/dk.dir", "No source file '/tmp/dk.dir': not a regular file\n"},
        {"/tmp/dk.none", "No source file '/tmp/dk.none': No such file or directory\n"},
    };
    for (const auto& c : cases) {
        auto r = runInChild([&] { return set_domain_key("a.test", c.file); });
        EXPECT_EQ(255, r.status) << c.file;
        EXPECT_EQ(c.message, r.err);
    }
    EXPECT_TRUE(dirEntries(kRoot).empty());
}

TEST_F(DomainKeys, Clone) {
    // A source without a key: nothing to do, nothing created.
    EXPECT_EQ(0, clone_domain_key("nokey.test", "alias.test"));
    EXPECT_TRUE(dirEntries(kRoot).empty());

    ASSERT_EQ(0, set_domain_key("main.test", kKey.c_str()));
    ASSERT_EQ(0, clone_domain_key("Main.Test", "alias.test,Alias2.test"));
    EXPECT_EQ(kKeyText, readFile(keyOf("alias.test")));
    EXPECT_EQ(kKeyText, readFile(keyOf("alias2.test")));

    auto r = runInChild([] { return clone_domain_key("..", "x.test"); });
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("Invalid domain name '..'\nCannot get domainkeys key file for ..\n", r.err);
    EXPECT_FALSE(fs::exists(kRoot + "/x.test"));
}

}  // namespace
