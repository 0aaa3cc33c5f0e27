/*
 * Tests the MaildirManager singleton, which lays out mail storage under the configured mailnames
 * directory: domain roots owned by root and the popuser group, and per-mailname homes whose
 * Maildir folders belong to popuser, along with their backup, rename and removal. Each test starts
 * in a sandbox and inspects owners and modes with lstat, so a symbolic link is seen as a link and
 * not as its target. Several tests plant links or hostile names and expect the manager to throw
 * before anything outside the home is created, given away or changed, with existing mail kept. The
 * manager's uid and gid are those of popuser's password entry, and a missing entry is an error.
 */
#include "storage/maildir_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>

#include "storage_fixture.h"
#include "support/child_capture.h"
#include "util/errors.h"

namespace {

using namespace storage_test;
using tavro::mail::MaildirManager;

// Every home needs these nine directories: Maildir with tmp, new and cur, a .Spam folder with its
// own three, and @attachments.
const char* const kFolders[] = {"Maildir",           "Maildir/tmp",       "Maildir/new",
                                "Maildir/cur",       "Maildir/.Spam",     "Maildir/.Spam/tmp",
                                "Maildir/.Spam/new", "Maildir/.Spam/cur", "@attachments"};

// lstat makes a link in place of a directory fail the S_ISDIR check; masking with 07777 compares
// permission, setuid, setgid and sticky bits only.
void expectOwnerMode(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    struct stat st = lstatOf(path);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    EXPECT_EQ(uid, st.st_uid) << path;
    EXPECT_EQ(gid, st.st_gid) << path;
    EXPECT_EQ(mode, st.st_mode & 07777) << path;
}

using MaildirManagerTest = SandboxTest;

TEST_F(MaildirManagerTest, PathsFollowTheConfiguredMailnamesDirectory) {
    // The configured value ends in a slash, yet the expected paths have no double slash, and the
    // relative forms drop the mailnames prefix entirely.
    writeFile("/etc/kvo/kvo.conf", "TAVRO_MAILNAMES_D /home/mail/\n");
    // kvo.conf is read once per process: a child keeps this one from the others.
    auto r = boxwarden::test::runInChild([] {
        MaildirManager& m = MaildirManager::getInstance();
        std::cout << m.getDomainRoot("example.com") << "\n" << m.getDomainRelativeRoot("example.com") << "\n"
                  << m.getMailnameHome("example.com", "john.doe") << "\n"
                  << m.getMailnameRelativeHome("example.com", "john.doe") << "\n";
        return 0;
    });
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("/home/mail/example.com\nexample.com\n/home/mail/example.com/john.doe\nexample.com/john.doe\n", r.out);
}

// A domain root is root-owned with popuser's group and mode 0750, and creating it again keeps
// that.
TEST_F(MaildirManagerTest, DomainRootBelongsToRootAndTheMailGroup) {
    Popuser pop = popuser();
    MaildirManager& m = MaildirManager::getInstance();
    EXPECT_EQ(pop.uid, m.uid());
    EXPECT_EQ(pop.gid, m.gid());
    ::umask(022);
    m.createDomainRoot("example.com");
    expectOwnerMode(kMailnames + "/example.com", 0, pop.gid, 0750);
    m.createDomainRoot("example.com");  // an existing root is no error
    expectOwnerMode(kMailnames + "/example.com", 0, pop.gid, 0750);
    // umask returns the previous mask, so getting 022 back shows the process mask is what the test
    // set.
    EXPECT_EQ(022u, ::umask(022)) << "umask restored";
}

TEST_F(MaildirManagerTest, MailHomeHasTheNineFoldersOwnedByPopuser) {
    Popuser pop = popuser();
    MaildirManager& m = MaildirManager::getInstance();
    // No domain root yet: it comes into being as a plain root directory.
    m.createMailnameHome("example.com", "john");
    // A root made as a side effect of creating a home is root:root 0700, unlike the
    // root:popuser-group 0750 of createDomainRoot.
    expectOwnerMode(kMailnames + "/example.com", 0, 0, 0700);
    std::string home = kMailnames + "/example.com/john";
    expectOwnerMode(home, pop.uid, pop.gid, 0700);
    for (const char* f : kFolders) expectOwnerMode(home + "/" + f, pop.uid, pop.gid, 0700);
}

TEST_F(MaildirManagerTest, ExistingHomeIsRepairedAndKeepsItsMail) {
    Popuser pop = popuser();
    MaildirManager& m = MaildirManager::getInstance();
    m.createDomainRoot("example.com");
    m.createMailnameHome("example.com", "john");
    std::string home = kMailnames + "/example.com/john";
    writeFile(home + "/Maildir/cur/1.M1.host,S=5:2,S", "hello");
    // The home is damaged three ways: .Spam deleted, new handed to root with 0755, and the home
    // itself opened to 0755; a second createMailnameHome must restore all nine folders to popuser
    // and 0700 without touching the message already in cur.
    fs::remove_all(home + "/Maildir/.Spam");
    ASSERT_EQ(0, ::chown((home + "/Maildir/new").c_str(), 0, 0));
    ASSERT_EQ(0, ::chmod((home + "/Maildir/new").c_str(), 0755));
    ASSERT_EQ(0, ::chmod(home.c_str(), 0755));

    m.createMailnameHome("example.com", "john");
    expectOwnerMode(home, pop.uid, pop.gid, 0700);
    for (const char* f : kFolders) expectOwnerMode(home + "/" + f, pop.uid, pop.gid, 0700);
    EXPECT_EQ("hello", readFile(home + "/Maildir/cur/1.M1.host,S=5:2,S"));
}

// The home belongs to popuser: a link placed there must not lead root to
// create or give away anything outside it, and the mail must stay.
TEST_F(MaildirManagerTest, LinkPlantedInHomeIsRefusedWithoutLosingMail) {
    MaildirManager& m = MaildirManager::getInstance();
    m.createMailnameHome("example.com", "john");
    std::string home = kMailnames + "/example.com/john";
    writeFile(home + "/Maildir/cur/1.M1.host,S=5", "hello");
    fs::create_directory("/tmp/victim");
    ::chmod("/tmp/victim", 0755);

    // Each case swaps one directory for a link to a root-owned, empty 0755 directory; the call
    // must throw filesystem_error and leave the target's owner, mode and emptiness as they were.
    // Removing the link and calling again rebuilds the home, so the next case starts from a whole
    // one.
    struct Case {
        std::string link;   // replaced by a link to /tmp/victim
    } cases[] = {{"Maildir/new"}, {"Maildir/.Spam"}, {"@attachments"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        fs::remove_all(home + "/" + c.link);
        fs::create_symlink("/tmp/victim", home + "/" + c.link);
        EXPECT_THROW(m.createMailnameHome("example.com", "john"), fs::filesystem_error);
        struct stat victim = lstatOf("/tmp/victim");
        EXPECT_EQ(0u, victim.st_uid);
        EXPECT_EQ(0755u, victim.st_mode & 07777);
        EXPECT_TRUE(fs::is_empty("/tmp/victim"));
        EXPECT_EQ("hello", readFile(home + "/Maildir/cur/1.M1.host,S=5"));
        fs::remove(home + "/" + c.link);
        m.createMailnameHome("example.com", "john");  // repaired once the link is gone
    }
}

TEST_F(MaildirManagerTest, BackupRenamesToTheInodeNumberName) {
    MaildirManager& m = MaildirManager::getInstance();
    m.createDomainRoot("example.com");
    m.createMailnameHome("example.com", "john");
    std::string home = kMailnames + "/example.com/john";
    std::string root = kMailnames + "/example.com";

    // The inode is read before the backup; the saved name "<path>.TavroSaved.<inode>" matching it
    // shows the directory was renamed, not copied, since rename keeps the inode.
    ino_t homeIno = lstatOf(home).st_ino;
    std::string saved = m.backupMailnameHome("example.com", "john");
    EXPECT_EQ(home + ".TavroSaved." + std::to_string(homeIno), saved);
    EXPECT_FALSE(present(home));
    EXPECT_TRUE(present(saved + "/Maildir/cur"));
    // An empty string means nothing was there to back up, for a home already moved as for an
    // unknown domain.
    EXPECT_EQ("", m.backupMailnameHome("example.com", "john")) << "nothing left to back up";
    EXPECT_EQ("", m.backupMailnameHome("nosuch.example", "john"));

    ino_t rootIno = lstatOf(root).st_ino;
    EXPECT_EQ(root + ".TavroSaved." + std::to_string(rootIno), m.backupDomainRoot("example.com"));
    EXPECT_FALSE(present(root));
}

TEST_F(MaildirManagerTest, RenameMovesDomainRootsAndHomes) {
    MaildirManager& m = MaildirManager::getInstance();
    m.createDomainRoot("old.example");
    m.createMailnameHome("old.example", "john");
    m.renameMailnameHome("old.example", "john", "jane");
    EXPECT_TRUE(present(kMailnames + "/old.example/jane/Maildir/new"));
    EXPECT_FALSE(present(kMailnames + "/old.example/john"));
    // Renaming in a domain that has no such home throws filesystem_error instead of creating
    // anything.
    EXPECT_THROW(m.renameMailnameHome("new.example", "nobody", "x"), fs::filesystem_error);
}

TEST_F(MaildirManagerTest, RemovalLeavesNothingBehind) {
    MaildirManager& m = MaildirManager::getInstance();
    m.createDomainRoot("example.com");
    m.createMailnameHome("example.com", "john");
    m.createMailnameHome("example.com", "jane");
    writeFile(kMailnames + "/example.com/jane/Maildir/new/1.M1,S=3", "abc");

    m.removeMailnameHome("example.com", "john");
    EXPECT_FALSE(present(kMailnames + "/example.com/john"));
    // Removal is idempotent: a home or root already gone is no error.
    m.removeMailnameHome("example.com", "john");  // already gone: no error

    // A home that is a link goes as a link; its target stays.
    fs::create_directory("/tmp/elsewhere");
    writeFile("/tmp/elsewhere/keep", "x");
    fs::create_symlink("/tmp/elsewhere", kMailnames + "/example.com/linked");
    m.removeMailnameHome("example.com", "linked");
    EXPECT_FALSE(present(kMailnames + "/example.com/linked"));
    EXPECT_TRUE(present("/tmp/elsewhere/keep"));

    m.removeDomainRoot("example.com");
    EXPECT_TRUE(fs::is_empty(kMailnames)) << "not even the backup-named tree is left";
    m.removeDomainRoot("example.com");  // nothing there: no error
}

TEST_F(MaildirManagerTest, NamesThatLeaveTheMailnamesDirectoryAreRefused) {
    MaildirManager& m = MaildirManager::getInstance();
    m.createMailnameHome("example.com", "john");
    writeFile("/var/qmail/sentinel", "keep");
    // The length is passed so the NUL stays inside the string instead of ending it at "a".
    const std::string bad[] = {"", ".", "..", "../..", "a/b", "/etc", "a\nb", std::string("a\0b", 3)};
    for (const std::string& name : bad) {
        SCOPED_TRACE(name);
        // Every name is refused with invalid_argument, as a domain and as a mailname, by the path
        // getters and by every changing call, before the filesystem is touched; the sentinel and
        // john's mail checked afterwards show that nothing outside or inside was harmed.
        EXPECT_THROW(m.getMailnameHome("example.com", name), std::invalid_argument);
        EXPECT_THROW(m.getDomainRoot(name), std::invalid_argument);
        EXPECT_THROW(m.createMailnameHome("example.com", name), std::invalid_argument);
        EXPECT_THROW(m.createDomainRoot(name), std::invalid_argument);
        EXPECT_THROW(m.removeMailnameHome("example.com", name), std::invalid_argument);
        EXPECT_THROW(m.removeDomainRoot(name), std::invalid_argument);
        EXPECT_THROW(m.backupMailnameHome(name, "john"), std::invalid_argument);
        EXPECT_THROW(m.renameMailnameHome("example.com", "john", name), std::invalid_argument);
    }
    EXPECT_EQ("keep", readFile("/var/qmail/sentinel"));
    EXPECT_TRUE(present(kMailnames + "/example.com/john/Maildir/cur"));
    // Dots inside a name are ordinary.
    EXPECT_NO_THROW(m.createMailnameHome("example.com", "john..doe"));
}

TEST_F(MaildirManagerTest, MissingMailUserIsReported) {
    std::string passwd = *readFile("/etc/passwd");
    std::string kept;
    std::istringstream lines(passwd);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("popuser:", 0) != 0) kept += line + "\n";
    writeFile("/etc/passwd", kept);
    try {
        // With the entry gone, getInstance must throw a SystemError naming the user; the original
        // passwd text is written back afterwards.
        MaildirManager::getInstance();
        ADD_FAILURE() << "no exception";
    } catch (const tavro::SystemError& e) {
        EXPECT_EQ("user popuser not found", e.message());
    }
    writeFile("/etc/passwd", passwd);
}

}  // namespace
