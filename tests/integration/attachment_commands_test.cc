// The attachment commands through the built binary: what lands in a mail
// home's "@attachments", what the listings print, and what is refused.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox_env.h"

namespace {

namespace fs = boost::filesystem;
using boxwarden::test::runBoxwarden;

// Drives the built binary's add, list and remove attachment commands against one sandboxed mail
// home and checks the files they leave, what they print on both streams and their exit status.
// SetUp builds the domain root, the home and its "@attachments" store before every test, and
// TearDown deletes them with the scratch directories, so each test starts from an empty store.
// writeFile, readFile and snapshot work on the real filesystem, and snapshot turns a whole tree
// into one string so that an equal before/after pair shows a refused command changed nothing. The
// add helper fixes domain and mailname, so a test only varies the attachment name and source path.
const std::string kDomain = "example.test";
const std::string kRoot = "/var/qmail/mailnames/" + kDomain;
const std::string kHome = kRoot + "/john";
// Every path the tests inspect is built from these three. SetUp creates them and TearDown removes
// kRoot recursively, which also clears any extra homes a test makes beside john.
const std::string kStore = kHome + "/@attachments";

// The mode is set with chmod after writing, so a test can give a source 0600 whatever the process
// umask is. An ASSERT in a void helper returns only from the helper, so the calling test goes on
// after a failed chmod.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before chmod runs.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
}

std::string readFile(const std::string& path) {
    // A missing or unreadable file yields an empty string rather than an exception, so a
    // comparison against the expected text fails instead.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Names, types, modes and contents of every entry below dir, links not followed.
std::string snapshot(const std::string& dir) {
    std::ostringstream s;
    // A missing root gives the fixed word "absent", so a tree that vanished never equals a
    // populated snapshot. symlink_status counts a dangling link at dir as present.
    if (!fs::exists(fs::symlink_status(dir))) return "absent";
    // The iterator does not descend through directory links by default, so a link planted inside
    // the tree shows as one entry and its target is not read.
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
        struct stat st;
        // lstat describes a link itself rather than its target.
        lstat(it->path().c_str(), &st);
        // The mode in octal and the owner uid are both recorded, so a chmod or chown by the binary
        // changes the snapshot even when no content does.
        s << it->path().string() << ' ' << std::oct << st.st_mode << std::dec << ' ' << st.st_uid;
        if (S_ISREG(st.st_mode)) s << ' ' << readFile(it->path().string());
        if (S_ISLNK(st.st_mode)) s << " -> " << fs::read_symlink(it->path()).string();
        s << '\n';
    }
    return s.str();
}

// Fixture for every test here. Each test body runs with john's store present and empty, and with
// /tmp/upload available for source files.
class AttachmentCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // Outside the sandbox the test body is skipped before any directory under /var is created.
        if (!boxwarden::test::inSandbox()) GTEST_SKIP() << "only inside scripts/sandbox.sh";
        struct passwd* pw = getpwnam("popuser");
        ASSERT_NE(nullptr, pw);
        for (const std::string& dir : {kRoot, kHome, kStore}) {
            fs::create_directories(dir);
            // Only the home and the store are handed to popuser's uid and gid. The domain root
            // keeps whatever owner create_directories gave it.
            if (dir != kRoot) {
                ASSERT_EQ(0, chown(dir.c_str(), pw->pw_uid, pw->pw_gid));
            }
        }
        fs::create_directories("/tmp/upload");
    }
    void TearDown() override {
        fs::remove_all(kRoot);
        fs::remove_all("/tmp/upload");
        fs::remove_all("/tmp/outside");
    }

    // Fills in the domain and john's mailname, leaving only the stored name and the source path to
    // the caller.
    static boxwarden::test::RunResult add(const std::string& name, const std::string& source) {
        return runBoxwarden({"--add-attachment", "--domain-name=" + kDomain, "--mailname=john",
                             "--file-name=" + source, "--attachment-file-name=" + name});
    }
};

// The source is 0600, yet the stored copy must come out as 0644 with identical bytes.
TEST_F(AttachmentCommands, AddedFileIsReadableByAllWhateverItsSourceMode) {
    writeFile("/tmp/upload/src", std::string(1000, 'x'), 0600);
    auto r = add("a.txt", "/tmp/upload/src");
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("", r.err);
    struct stat st;
    ASSERT_EQ(0, stat((kStore + "/a.txt").c_str(), &st));
    // Masking with 07777 drops the file-type bits, leaving the permission bits plus setuid, setgid
    // and sticky, which must all be clear.
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(std::string(1000, 'x'), readFile(kStore + "/a.txt"));

    // Adding again replaces the file; no temporary file is left beside it.
    writeFile("/tmp/upload/src", "new", 0600);
    ASSERT_EQ(0, add("a.txt", "/tmp/upload/src").status);
    EXPECT_EQ("new", readFile(kStore + "/a.txt"));
    // Exactly one entry in the store shows the second add replaced a.txt in place and left no
    // temporary file beside it.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(kStore), fs::directory_iterator()));
}

TEST_F(AttachmentCommands, ListingsInBytesBlocksAndFullNames) {
    writeFile(kStore + "/a.txt", std::string(1000, 'x'));
    // The directory sits beside a.txt, yet each expected output below has only the a.txt line.
    fs::create_directories(kStore + "/subdir");  // never listed
    struct stat st;
    ASSERT_EQ(0, stat((kStore + "/a.txt").c_str(), &st));
    // The block figure is st_blocks times 512. A 1000-byte file on a filesystem with 4096-byte
    // blocks has st_blocks 8, so --in-blocks lists 4096 while the plain listing shows 1000.
    const std::string blocks = std::to_string(st.st_blocks * 512);

    // Each case pairs extra flags with the exact stdout: name, one tab, size, newline. --fullname
    // prefixes the name with the store's absolute path.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "a.txt\t1000\n"},
        {{"--in-blocks"}, "a.txt\t" + blocks + "\n"},
        {{"--fullname"}, kStore + "/a.txt\t1000\n"},
        {{"--in-blocks", "--fullname"}, kStore + "/a.txt\t" + blocks + "\n"},
    };
    for (const auto& [flags, expected] : cases) {
        std::vector<std::string> args = {"--list-attachments", "--domain-name=" + kDomain, "--mailname=john"};
        args.insert(args.end(), flags.begin(), flags.end());
        auto r = runBoxwarden(args);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(expected, r.out);
        // This confirms the computed block figure is nonzero, so the --in-blocks cases compare
        // against a real allocated size.
        EXPECT_NE("0", blocks);
    }
}

// --mail-all lists every directory under the domain root, including one with a dotted suffix on
// its name. A home without a store is reported on stderr while the exit status stays 0.
TEST_F(AttachmentCommands, MailAllListsEveryHomeIncludingOnesSetAside) {
    writeFile(kStore + "/a.txt", "12345");
    const std::string saved = kRoot + "/jane.TavroSaved.42";
    fs::create_directories(saved + "/@attachments");
    writeFile(saved + "/@attachments/b.txt", "123");
    fs::create_directories(kRoot + "/bare");  // a home without "@attachments"

    auto r = runBoxwarden({"--list-attachments", "--domain-name=" + kDomain, "--mail-all"});
    EXPECT_EQ(0, r.status);
    // find is used rather than equality because the test does not fix the order in which homes are
    // walked.
    EXPECT_NE(std::string::npos, r.out.find("a.txt\t5\n"));
    EXPECT_NE(std::string::npos, r.out.find("b.txt\t3\n"));
    // Only the prefix up to the colon is checked. Whatever follows the colon is left free.
    EXPECT_NE(std::string::npos, r.err.find("Unable to open dir " + kRoot + "/bare/@attachments: "));
}

TEST_F(AttachmentCommands, MailnameAndMailAllAreOneOrTheOther) {
    writeFile(kStore + "/a.txt", "12345");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--mailname=john", "--mail-all"}, "you should not use --mailname and --mail-all together\n"},
        {{}, "neither --mailname nor --mail-all are specified\n"},
    };
    for (const auto& [extra, message] : cases) {
        std::vector<std::string> args = {"--list-attachments", "--domain-name=" + kDomain};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = runBoxwarden(args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(message, r.err);
        // find must return 0: stdout starts with the same message, followed by the command's title
        // and its usage line, while stderr holds the message alone.
        EXPECT_EQ(0u, r.out.find(message + "list attachments\nUsage: --list-attachments [--in-blocks]")) << r.out;
        // The check on the options comes before any listing, so a.txt never appears.
        EXPECT_EQ(std::string::npos, r.out.find("a.txt"));
    }
}

TEST_F(AttachmentCommands, RemovalOfPresentAndMissingFiles) {
    writeFile(kStore + "/a.txt", "12345");
    // Removing an attachment that does not exist still exits 0, so removal can be repeated.
    for (int i = 0; i < 2; ++i) {  // the second time there is nothing left: still 0
        auto r = runBoxwarden({"--remove-attachment", "--domain-name=" + kDomain, "--mailname=john",
                               "--attachment-file-name=a.txt"});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_FALSE(fs::exists(kStore + "/a.txt"));
    }
}

// Each refused request is checked by exit status and message, then by comparing snapshots of the
// mail tree and of a directory outside it.
TEST_F(AttachmentCommands, HostileNamesAndPlantedLinksChangeNothing) {
    fs::create_directories("/tmp/outside");
    writeFile("/tmp/outside/secret", "root only", 0600);
    writeFile("/tmp/upload/src", "payload", 0600);
    writeFile(kStore + "/keep.txt", "keep");
    // Taken after all fixtures are written, so only changes made by the binary can make the final
    // comparison differ.
    const std::string before = snapshot(kRoot) + snapshot("/tmp/outside");

    struct Case {
        std::string mailname, name, source;
    };
    // Names with dot parts, slashes, a newline or nothing; mailnames that climb out of the domain
    // or hold a slash; and a directory given as the source.
    const std::vector<Case> cases = {
        {"john", "../x", "/tmp/upload/src"},      {"john", "a/b", "/tmp/upload/src"},
        {"john", "..", "/tmp/upload/src"},        {"john", ".", "/tmp/upload/src"},
        {"john", "a\nb", "/tmp/upload/src"},      {"john", "", "/tmp/upload/src"},
        {"../john", "x", "/tmp/upload/src"},      {"..", "x", "/tmp/upload/src"},
        {"jo/hn", "x", "/tmp/upload/src"},        {"john", "x", "/tmp/outside"},  // a directory as source
    };
    for (const auto& c : cases) {
        auto r = runBoxwarden({"--add-attachment", "--domain-name=" + kDomain, "--mailname=" + c.mailname,
                               "--file-name=" + c.source, "--attachment-file-name=" + c.name});
        EXPECT_NE(0, r.status) << c.mailname << " " << c.name;
        EXPECT_FALSE(r.err.empty());
        r = runBoxwarden({"--remove-attachment", "--domain-name=" + kDomain, "--mailname=" + c.mailname,
                          "--attachment-file-name=" + c.name});
        // Removal is expected to fail only for the cases with a regular-file source. The
        // directory-source case has a plain mailname and name, and removing an absent attachment
        // exits 0, as RemovalOfPresentAndMissingFiles shows.
        if (c.source == "/tmp/upload/src") {
            EXPECT_NE(0, r.status) << c.mailname << " " << c.name;
        }
    }
    // Domain names that climb or hold a slash are refused before any home is walked.
    for (const std::string domain : {"..", "../x", "a/b"}) {
        auto r = runBoxwarden({"--list-attachments", "--domain-name=" + domain, "--mail-all"});
        EXPECT_NE(0, r.status) << domain;
    }
    // Equal strings mean no entry was created, removed, rewritten, chmodded or chowned in either
    // tree.
    EXPECT_EQ(before, snapshot(kRoot) + snapshot("/tmp/outside"));

    // A link at the source: root must not copy what it points to.
    fs::create_symlink("/tmp/outside/secret", "/tmp/upload/link");
    // The source is a link to a 0600 file; the add must fail and leave no entry, not even a link,
    // under the name x.
    EXPECT_NE(0, add("x", "/tmp/upload/link").status);
    EXPECT_FALSE(fs::exists(fs::symlink_status(kStore + "/x")));

    // A link planted as the store itself: nothing is written or listed through it.
    fs::rename(kStore, kHome + "/store.real");
    fs::create_symlink("/tmp/outside", kStore);
    EXPECT_NE(0, add("y", "/tmp/upload/src").status);
    EXPECT_NE(0, runBoxwarden({"--list-attachments", "--domain-name=" + kDomain, "--mailname=john"}).status);
    EXPECT_NE(0, runBoxwarden({"--remove-attachment", "--domain-name=" + kDomain, "--mailname=john",
                               "--attachment-file-name=secret"}).status);
    EXPECT_EQ("root only", readFile("/tmp/outside/secret"));
    EXPECT_FALSE(fs::exists("/tmp/outside/y"));
    // fs::remove on the link deletes only the link; the rename then puts the real store back for
    // the last case.
    fs::remove(kStore);
    fs::rename(kHome + "/store.real", kStore);

    // A link planted at the attachment's name is replaced, not written through.
    fs::create_symlink("/tmp/outside/secret", kStore + "/z");
    ASSERT_EQ(0, add("z", "/tmp/upload/src").status);
    EXPECT_EQ("root only", readFile("/tmp/outside/secret"));
    // Success must leave a regular file at z holding the payload, with the link's target
    // unchanged.
    EXPECT_FALSE(fs::is_symlink(kStore + "/z"));
    EXPECT_EQ("payload", readFile(kStore + "/z"));
}

}  // namespace
