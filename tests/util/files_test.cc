/*
 * Tests the file helpers from util/files.h, each in a fresh mkdtemp directory that TearDown
 * removes. The line editors file_strings and file_str are run against a table of edits. Further
 * checks cover keeping owner and mode, replacing the file by rename rather than rewriting it, and
 * refusing links, FIFOs and a link planted at the fixed working-copy name. Other cases cover
 * reading a trimmed first line, directory creation, tree removal and size counting, temporary-file
 * streams that remove their file unless committed, and atomic and plain copying. Several cases
 * chown to arbitrary ids and one needs the user popuser, so the tests expect root inside the
 * sandbox.
 */
#include "util/files.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cstring>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/errors.h"

namespace {

namespace fs = boost::filesystem;

void writeFile(const std::string& path, const std::string& content) {
    // Binary and truncating, so the file holds exactly content, with no newline translation and no
    // earlier bytes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // nullopt marks a missing or unreadable file, which the edit table compares with its expected
    // after value.
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat never follows a link, so a link counts as present even when its target is missing.
    return lstat(path.c_str(), &st) == 0;
}

struct stat statOf(const std::string& path) {
    struct stat st {};
    // On failure it records the error without stopping the test and returns a zeroed stat.
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st;
}

// Names in dir other than the expected ones (leftover temporary files).
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    // Returns every entry, sorted, so comparisons with a fixed list do not depend on directory
    // order.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/files_testXXXXXX";
        // mkdtemp replaces the XXXXXX in place, so tmpl then holds the new directory's name.
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override {
        boost::system::error_code ec;
        // The error_code overload keeps a failed removal from throwing inside TearDown.
        fs::remove_all(dir, ec);
    }
    std::string at(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
};

// ---------------------------------------------------------------- line editor

struct EditCase {
    const char* what;
    std::optional<std::string> before;  // nullopt: file missing
    // As the table uses them, operation 0 adds, 1 removes whole lines and 2 removes by pattern.
    // where selects prepend 0 or append 1 when adding, and beginning 0, end 1 or contains 2 for
    // patterns.
    int operation;
    int where;
    std::vector<const char*> lines;
    // The editor's return value: 0 on success, 1 when it refuses or when the file must exist and
    // does not.
    int result;
    std::optional<std::string> after;
};

TEST_F(FilesTest, FileStringsEdits) {
    const std::string longLine(5000, 'x');
    // 4094 characters, a prefix of the 5000-character line; removing it must leave the long line,
    // so the comparison is not cut at a fixed read length.
    const std::string longPrefix(4094, 'x');
    // Appending creates a missing file, but prepending to or removing from one returns 1 and
    // creates nothing. A string with an embedded newline is refused with 1 and leaves the file
    // unchanged, so one entry can never add two lines.
    const EditCase cases[] = {
        {"append creates a missing file", std::nullopt, 0, 1, {"| true"}, 0, "| true\n"},
        {"append keeps an existing newline", "a\n", 0, 1, {"b\n"}, 0, "a\nb\n"},
        {"append several", "a\n", 0, 1, {"b", "c\n", "d"}, 0, "a\nb\nc\nd\n"},
        {"append after a last line without newline", "a", 0, 1, {"b"}, 0, "a\nb\n"},
        {"append to an empty file", "", 0, 1, {"b"}, 0, "b\n"},
        {"remove from a missing file", std::nullopt, 1, 0, {"a"}, 1, std::nullopt},
        {"remove whole lines only", "a\nab\nxa\nbab\na\n", 1, 0, {"a"}, 0, "ab\nxa\nbab\n"},
        {"remove a last line without newline", "b\na", 1, 0, {"a"}, 0, "b\n"},
        {"given line may end in newline", "a\nb\na", 1, 0, {"a\n"}, 0, "b\n"},
        {"remove several, order kept", "1\n2\n3\n4\n2\n", 1, 0, {"2", "4\n"}, 0, "1\n3\n"},
        {"nothing matches", "a\nb", 1, 0, {"c"}, 0, "a\nb"},
        {"empty string removes empty lines", "a\n\nb\n", 1, 0, {""}, 0, "a\nb\n"},
        {"a long line is compared whole", longLine + "\nz\n", 1, 0, {longPrefix.c_str()}, 0,
         longLine + "\nz\n"},
        {"a long line is removed whole", longLine + "\nz\n", 1, 0, {longLine.c_str()}, 0, "z\n"},
        {"prepend", "x\ny\n", 0, 0, {"a", "b\n"}, 0, "a\nb\nx\ny\n"},
        {"prepend to a missing file", std::nullopt, 0, 0, {"a"}, 1, std::nullopt},
        {"remove lines beginning with", "ab\nba\nxaby\n", 2, 0, {"ab"}, 0, "ba\nxaby\n"},
        {"remove lines ending with", "ab\nba\nxaby\n", 2, 1, {"ab"}, 0, "ba\nxaby\n"},
        {"remove lines containing", "ab\nba\nxaby\nc\n", 2, 2, {"ab"}, 0, "ba\nc\n"},
        {"an embedded newline is refused", "a\n", 0, 1, {"&x@example.com\n|/bin/sh"}, 1, "a\n"},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = at("file");
        unlink(path.c_str());
        if (c.before) writeFile(path, *c.before);
        // The editor takes a null-terminated array, so a copy gets the terminator appended.
        std::vector<const char*> lines = c.lines;
        lines.push_back(nullptr);
        EXPECT_EQ(c.result, file_strings(path.c_str(), lines.data(), c.operation, c.where));
        EXPECT_EQ(c.after, readFile(path));
        // Each edit works on a copy at path plus ".tmp", which must be gone afterwards whatever
        // the result.
        EXPECT_FALSE(exists(path + ".tmp"));
    }
    // file_str edits with a single string; adding and then removing "one" leaves the file existing
    // but empty.
    EXPECT_EQ(0, file_str(at("single").c_str(), "one", 0, 1));
    EXPECT_EQ(0, file_str(at("single").c_str(), "one\n", 1, 0));
    EXPECT_EQ(std::optional<std::string>(""), readFile(at("single")));
}

TEST_F(FilesTest, FileStrKeepsOwnerAndMode) {
    const std::string path = at(".qmail");
    writeFile(path, "| true\n&a@example.com\n");
    // Ids 1234 and 5678 need no matching accounts; they only have to survive each later edit.
    ASSERT_EQ(0, chown(path.c_str(), 1234, 5678));
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    const ino_t before = statOf(path).st_ino;

    ASSERT_EQ(0, file_str(path.c_str(), "&a@example.com", 1, 0));
    // A new inode shows that the removal wrote a fresh file and renamed it over the old one.
    EXPECT_NE(before, statOf(path).st_ino) << "removal must replace the file, not rewrite it";
    ASSERT_EQ(0, file_str(path.c_str(), "&b@example.com", 0, 1));
    ASSERT_EQ(0, file_str(path.c_str(), "# top", 0, 0));
    struct stat st = statOf(path);
    EXPECT_EQ(1234u, st.st_uid);
    EXPECT_EQ(5678u, st.st_gid);
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(std::optional<std::string>("# top\n| true\n&b@example.com\n"), readFile(path));
}

// The working copy has a fixed name; one planted as a link must not make the
// editor write through it.
TEST_F(FilesTest, FileStrIgnoresAPlantedWorkingCopyLink) {
    const std::string path = at(".qmail");
    const std::string victim = at("victim");
    writeFile(path, "| true\n&a@example.com\n");
    writeFile(victim, "precious\n");
    // The link sits at the working copy's fixed name; the victim keeping its text shows the editor
    // did not open through it.
    ASSERT_EQ(0, symlink(victim.c_str(), (path + ".tmp").c_str()));
    EXPECT_EQ(0, file_str(path.c_str(), "&a@example.com", 1, 0));
    EXPECT_EQ(std::optional<std::string>("| true\n"), readFile(path));
    EXPECT_EQ(std::optional<std::string>("precious\n"), readFile(victim));
}

// A .qmail lives in a directory its mail user owns, who can put a link (or
// a FIFO) in its place. The editor runs as root: every operation must refuse
// instead of writing through the link to a file only root may change.
TEST_F(FilesTest, FileStrNeverOpensThroughALinkOrANonFile) {
    const std::string path = at(".qmail");
    const std::string victim = at("victim");
    struct Op {
        const char* what;
        int operation;
        int where;
    } ops[] = {{"append", FILE_STR_ADD, FILE_STR_APPEND},
               {"prepend", FILE_STR_ADD, FILE_STR_PREPEND},
               {"remove", FILE_STR_REMOVE, 0},
               {"remove pattern", FILE_STR_REMOVE_PATTERN, FILE_STR_CONTAINS}};
    for (bool fifo : {false, true}) {
        for (const Op& op : ops) {
            SCOPED_TRACE(std::string(op.what) + (fifo ? " on a FIFO" : " through a link"));
            unlink(path.c_str());
            writeFile(victim, "precious\n");
            ASSERT_EQ(0, chmod(victim.c_str(), 0600));
            ASSERT_EQ(0, fifo ? mkfifo(path.c_str(), 0600) : symlink(victim.c_str(), path.c_str()));
            // Every operation returns 1 on a link or FIFO at path, and the checks that follow show
            // nothing was written or replaced.
            EXPECT_EQ(1, file_str(path.c_str(), "precious", op.operation, op.where));
            EXPECT_EQ(std::optional<std::string>("precious\n"), readFile(victim));
            struct stat st;
            ASSERT_EQ(0, lstat(path.c_str(), &st));
            // The link or FIFO itself must still be in place, not replaced by a regular file.
            EXPECT_TRUE(fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));
            EXPECT_FALSE(exists(path + ".tmp"));
        }
    }
}

TEST(WriteStrings, AddsANewlineOnlyWhereMissing) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&buf, &len);
    ASSERT_NE(nullptr, mem);
    // The empty string becomes a bare newline, and b's own newline is not doubled.
    const char* lines[] = {"a", "b\n", "", "c", nullptr};
    EXPECT_EQ(0, write_strings(mem, lines));
    fclose(mem);
    EXPECT_EQ("a\nb\n\nc\n", std::string(buf, len));
    free(buf);
}

// ------------------------------------------------------------- small helpers

TEST_F(FilesTest, GetStringFromFile) {
    char buf[8];
    writeFile(at("trim"), "  hello \t\nsecond line\n");
    // The 8-byte buffer holds at most 7 characters plus the terminator. Leading and trailing
    // blanks are trimmed and only the first line is read.
    EXPECT_EQ(0, get_string_from_file(buf, sizeof buf, at("trim").c_str()));
    EXPECT_STREQ("hello", buf);

    writeFile(at("empty"), "");
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(0, get_string_from_file(buf, sizeof buf, at("empty").c_str()));
    // An empty file zeroes the whole buffer, not just its first byte.
    EXPECT_EQ(std::string(sizeof buf, '\0'), std::string(buf, sizeof buf));

    writeFile(at("fits"), "1234567\n");
    EXPECT_EQ(0, get_string_from_file(buf, sizeof buf, at("fits").c_str()));
    EXPECT_STREQ("1234567", buf);
    writeFile(at("long"), "12345678\n");
    // Eight characters do not fit with the terminator, so the call returns -1, just as it does for
    // a missing file.
    EXPECT_EQ(-1, get_string_from_file(buf, sizeof buf, at("long").c_str()));
    EXPECT_EQ(-1, get_string_from_file(buf, sizeof buf, at("missing").c_str()));
}

TEST_F(FilesTest, CreateEmptyFile) {
    writeFile(at("full"), "content");
    EXPECT_EQ(0, create_empty_file(at("full").c_str()));
    EXPECT_EQ(std::optional<std::string>(""), readFile(at("full")));
    EXPECT_EQ(0, create_empty_file(at("new").c_str()));
    // Group and other write bits are masked out, so the check holds whatever the umask removes
    // from 0666.
    EXPECT_EQ(0644u, statOf(at("new")).st_mode & 0777 & ~0022u);
    EXPECT_EQ(-1, create_empty_file(at("no/such/dir").c_str()));
}

TEST_F(FilesTest, MakeDirP) {
    const mode_t oldMask = umask(022);
    const std::string deep = at("a/b/c");
    // 01750 includes the sticky bit; umask 022 is set first so the result does not depend on the
    // runner's mask.
    EXPECT_EQ(0, make_dir_p(deep.c_str(), 1234, 5678, 01750));
    umask(oldMask);
    for (const std::string& p : {at("a"), at("a/b"), deep}) {
        struct stat st = statOf(p);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
        EXPECT_EQ(1234u, st.st_uid) << p;
        EXPECT_EQ(5678u, st.st_gid) << p;
    }
    EXPECT_EQ(0750u, statOf(at("a")).st_mode & 07777) << "parents get the permission bits only";
    EXPECT_EQ(01750u, statOf(deep).st_mode & 07777);

    // An existing directory is left exactly as it is.
    ASSERT_EQ(0, chmod(deep.c_str(), 0700));
    // A trailing slash still names the existing directory, and the given owner and mode are
    // ignored for it.
    EXPECT_EQ(0, make_dir_p((deep + "/").c_str(), 0, 0, 0755));
    EXPECT_EQ(0700u, statOf(deep).st_mode & 07777);
    EXPECT_EQ(1234u, statOf(deep).st_uid);
}

TEST_F(FilesTest, MakeDirPThroughAFileIsFatal) {
    writeFile(at("file"), "x");
    // A path through a regular file makes make_dir_p exit the process with status 1 and a message,
    // so EXPECT_EXIT runs it in a child.
    EXPECT_EXIT(make_dir_p(at("file").c_str(), 0, 0, 0755), ::testing::ExitedWithCode(1),
                "Cannot create directory .*/file: Not a directory");
    EXPECT_EXIT(make_dir_p(at("file/sub").c_str(), 0, 0, 0755), ::testing::ExitedWithCode(1),
                "Cannot create directory");
}

TEST_F(FilesTest, FileSetUserMode) {
    const struct passwd* pw = getpwnam("popuser");
    // popuser's uid and gid are looked up at run time, so no fixed numbers are assumed.
    ASSERT_NE(nullptr, pw) << "the sandbox provides popuser";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    writeFile(at("f"), "x");
    EXPECT_EQ(0, file_set_user_mode(at("f").c_str(), "popuser", 0600));
    struct stat st = statOf(at("f"));
    EXPECT_EQ(uid, st.st_uid);
    EXPECT_EQ(gid, st.st_gid);
    EXPECT_EQ(0600u, st.st_mode & 07777);

    EXPECT_EQ(-1, file_set_user_mode(at("f").c_str(), "no-such-user-here", 0644));
    EXPECT_EQ(-1, file_set_user_mode(at("missing").c_str(), "popuser", 0644));

    // A link is refused; its target keeps owner and mode.
    writeFile(at("target"), "x");
    ASSERT_EQ(0, chmod(at("target").c_str(), 0644));
    ASSERT_EQ(0, symlink(at("target").c_str(), at("link").c_str()));
    // The refusal is checked on the target, which keeps owner 0 and mode 0644, showing the call
    // did not follow the link.
    EXPECT_EQ(-1, file_set_user_mode(at("link").c_str(), "popuser", 0666));
    st = statOf(at("target"));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0644u, st.st_mode & 07777);
}

// ------------------------------------------------------------ tree removal

class TreeTest : public FilesTest {
protected:
    // tree/{f, sub/{g, deeper/h}, dirlink -> outside, filelink -> outside/keep}
    void SetUp() override {
        // The tree holds regular files of 5, 10 and 10000 bytes plus two links pointing outside
        // it, and outside must survive every removal.
        FilesTest::SetUp();
        outside = at("outside");
        tree = at("tree");
        fs::create_directories(outside + "/inner");
        writeFile(outside + "/keep", "keep me");
        writeFile(outside + "/inner/keep2", "keep me too");
        fs::create_directories(tree + "/sub/deeper");
        writeFile(tree + "/f", "12345");
        writeFile(tree + "/sub/g", "1234567890");
        writeFile(tree + "/sub/deeper/h", std::string(10000, 'h'));
        ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/dirlink").c_str()));
        ASSERT_EQ(0, symlink((outside + "/keep").c_str(), (tree + "/sub/filelink").c_str()));
    }
    void expectOutsideIntact() {
        EXPECT_EQ(std::optional<std::string>("keep me"), readFile(outside + "/keep"));
        EXPECT_EQ(std::optional<std::string>("keep me too"), readFile(outside + "/inner/keep2"));
    }

    std::string outside;
    std::string tree;
};

TEST_F(TreeTest, RmTreeRemovesLinksNotTargets) {
    // A second argument of 1 removes tree itself, while 0 keeps the top directory and only empties
    // it.
    rm_tree(tree.c_str(), 1);
    EXPECT_FALSE(exists(tree));
    expectOutsideIntact();
}

TEST_F(TreeTest, RmTreeKeepsTopOnRequest) {
    rm_tree((tree + "/").c_str(), 0);
    ASSERT_TRUE(exists(tree));
    // An empty top shows that the links were removed as entries, while expectOutsideIntact shows
    // their targets were kept.
    EXPECT_TRUE(entries(tree).empty());
    expectOutsideIntact();
}

TEST_F(TreeTest, RmTreeOfALinkRemovesTheLinkOnly) {
    // Also with a trailing slash, which would make lstat look through it.
    for (const char* suffix : {"", "/"}) {
        const std::string link = at("toplink");
        ASSERT_EQ(0, symlink(outside.c_str(), link.c_str()));
        // With or without the slash, only the link may go; a new link is made in each round
        // because the previous one was removed.
        rm_tree((link + suffix).c_str(), 1);
        EXPECT_FALSE(exists(link)) << suffix;
        expectOutsideIntact();
    }
    // A missing path is no error, and a regular file given as the top is simply removed.
    rm_tree(at("missing").c_str(), 1);  // nothing to do, no error
    rm_tree((tree + "/f").c_str(), 1);
    EXPECT_FALSE(exists(tree + "/f"));
}

TEST_F(TreeTest, GetDirSizeCountsLinksAsLinks) {
    // For a regular file the result is its own size; a missing path gives -1.
    EXPECT_EQ(5, get_dir_size((tree + "/f").c_str(), 0));
    EXPECT_EQ(-1, get_dir_size(at("missing").c_str(), 0));

    int64_t bytes = 0, blocks = 0;
    // The expected totals add the lstat sizes of the top directory, every entry and both links, so
    // links count by their own size, not their targets'.
    for (const char* p : {"", "/f", "/sub", "/sub/g", "/sub/deeper", "/sub/deeper/h", "/dirlink",
                          "/sub/filelink"}) {
        struct stat st = statOf(tree + p);
        bytes += st.st_size;
        blocks += st.st_blocks;
    }
    EXPECT_EQ(bytes, get_dir_size(tree.c_str(), 0));
    // With 1 the result is st_blocks times 512 bytes instead of the sum of st_size.
    EXPECT_EQ(blocks * 512, get_dir_size(tree.c_str(), 1));
    // The link itself, not the directory it points to.
    EXPECT_EQ(statOf(tree + "/dirlink").st_size, get_dir_size((tree + "/dirlink/").c_str(), 0));
}

// --------------------------------------------------------- temporary files

TEST_F(FilesTest, TmpFileCleansUpUnlessCommitted) {
    std::string path;
    {
        tavro::TmpFile tmp(at("table"));
        path = tmp.path();
        EXPECT_EQ(0, path.rfind(at("table"), 0));
        // The temporary's name is the given path followed by six more characters.
        EXPECT_EQ(at("table").size() + 6, path.size());
        EXPECT_EQ(0600u, statOf(path).st_mode & 07777);
        tmp << "data\n";
    }
    // Leaving the scope without a commit removes the file.
    EXPECT_FALSE(exists(path));

    try {
        tavro::TmpFile tmp(at("table"));
        path = tmp.path();
        tmp << "half";
        // Unwinding through the destructor on an exception also removes the file.
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(exists(path));

    {
        // Passing false keeps the file at destruction, so this one survives without a commit.
        tavro::TmpFile tmp(at("table"), false);
        path = tmp.path();
        tmp << "kept";
    }
    EXPECT_EQ(std::optional<std::string>("kept"), readFile(path));

    // A missing directory makes the constructor itself throw SystemError.
    EXPECT_THROW(tavro::TmpFile(at("no/such/dir/x")), tavro::SystemError);
}

TEST_F(FilesTest, TmpFileCommitReplacesKeepingOwnerAndMode) {
    const std::string target = at("master.cf");
    writeFile(target, "old\n");
    ASSERT_EQ(0, chown(target.c_str(), 1234, 5678));
    ASSERT_EQ(0, chmod(target.c_str(), 0644));
    {
        tavro::TmpFile tmp(target);
        // With stream exceptions on, a failed write would throw before commit is reached.
        tmp.exceptions(std::ios::badbit | std::ios::failbit);
        tmp << "new\n";
        // commit gives the new file the target's owner, group and mode; afterwards the directory
        // holds only master.cf, so no temporary is left.
        tmp.commit(target);
    }
    EXPECT_EQ(std::optional<std::string>("new\n"), readFile(target));
    struct stat st = statOf(target);
    EXPECT_EQ(1234u, st.st_uid);
    EXPECT_EQ(5678u, st.st_gid);
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(std::vector<std::string>{"master.cf"}, entries(dir));

    // A failed rename leaves the target alone and the temporary file is gone.
    fs::create_directories(at("occupied/x"));
    {
        tavro::TmpFile tmp(at("occ"));
        tmp << "y";
        // Renaming onto a non-empty directory fails, so commit throws, and the listing after the
        // scope shows the temporary removed.
        EXPECT_THROW(tmp.commit(at("occupied")), tavro::SystemError);
    }
    EXPECT_EQ((std::vector<std::string>{"master.cf", "occupied"}), entries(dir));
}

TEST_F(FilesTest, AutocleanOFStreamRemovesItsFile) {
    const std::string path = at("virtual");
    {
        tavro::AutocleanOFStream out(path);
        out << "k v\n";
        EXPECT_TRUE(exists(path));
        // Set inside the scope, so the destructor's own system calls would change it unless errno
        // is saved and restored.
        errno = EAGAIN;
    }
    EXPECT_EQ(EAGAIN, errno) << "the destructor must keep errno";
    EXPECT_FALSE(exists(path));

    try {
        tavro::AutocleanOFStream out(path);
        out.exceptions(std::ios::badbit | std::ios::failbit);
        out << "k v\n";
        throw std::runtime_error("postmap failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(exists(path));

    writeFile(at("target"), "old");
    ASSERT_EQ(0, chmod(at("target").c_str(), 0640));
    {
        tavro::AutocleanOFStream out(path);
        out << "new";
        // commit moves the content onto target, keeping target's 0640 mode, after which path no
        // longer exists.
        out.commit(at("target"));
    }
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(std::optional<std::string>("new"), readFile(at("target")));
    EXPECT_EQ(0640u, statOf(at("target")).st_mode & 07777);
}

// ----------------------------------------------------------------- copying

TEST_F(FilesTest, CopyFileAtomic) {
    const std::string src = at("key.src");
    const std::string dst = at("key");
    // 3 * 4096 + 17 = 12305 bytes, so the copy crosses several 4096-byte boundaries and ends
    // partway through one.
    const std::string content(3 * 4096 + 17, 'k');
    writeFile(src, content);
    writeFile(dst, "old key");
    // The arguments after the paths are owner 0, group 5678 and mode 0440, all applied to the new
    // file.
    EXPECT_EQ(0, copy_file_atomic(src.c_str(), dst.c_str(), 0, 5678, 0440));
    EXPECT_EQ(std::optional<std::string>(content), readFile(dst));
    struct stat st = statOf(dst);
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(5678u, st.st_gid);
    EXPECT_EQ(0440u, st.st_mode & 07777);
    // Only the two named files remain, so the temporary was renamed into place rather than left
    // beside them.
    EXPECT_EQ((std::vector<std::string>{"key", "key.src"}), entries(dir));
}

TEST_F(FilesTest, CopyFileAtomicFailuresAreFatalAndLeaveNoTemporary) {
    const std::string src = at("key.src");
    writeFile(src, "secret key");
    fs::create_directories(at("srcdir"));
    fs::create_directories(at("dstdir/full"));
    writeFile(at("dstdir/key"), "old");
    struct Case {
        std::string src, dst, message;
    };
    // Each case fails at a different step: opening a missing source, creating the temporary in a
    // missing directory, reading a directory, and renaming onto a non-empty directory.
    const Case cases[] = {
        {at("missing"), at("dstdir/key"), "open failed"},
        {src, at("nodir/key"), "mkstemp failed"},
        {at("srcdir"), at("dstdir/key"), "read failed"},
        {src, at("dstdir/full"), "rename failed"},
    };
    for (const Case& c : cases) {
        // Failures exit with status 1, so each case runs in a child and dstdir is listed
        // afterwards for leftovers.
        EXPECT_EXIT(copy_file_atomic(c.src.c_str(), c.dst.c_str(), 0, 0, 0400), ::testing::ExitedWithCode(1),
                    "copy_file_atomic\\(.* -> .*\\): " + c.message);
        EXPECT_EQ((std::vector<std::string>{"full", "key"}), entries(at("dstdir"))) << c.message;
    }
    EXPECT_EQ(std::optional<std::string>("old"), readFile(at("dstdir/key")));
}

TEST_F(FilesTest, CopyFile) {
    const std::string src = at("attachment.src");
    const std::string content(5000, 'a');
    writeFile(src, content);
    ASSERT_EQ(0, chmod(src.c_str(), 0604));
    EXPECT_EQ(0, copy_file(src.c_str(), at("copy").c_str()));
    EXPECT_EQ(std::optional<std::string>(content), readFile(at("copy")));
    EXPECT_EQ(0604u, statOf(at("copy")).st_mode & 07777);

    // Copying a file onto itself returns 0 and leaves its content intact.
    EXPECT_EQ(0, copy_file(src.c_str(), src.c_str()));
    EXPECT_EQ(std::optional<std::string>(content), readFile(src));

    // A missing source returns 1 and creates no destination; a missing destination directory also
    // returns 1.
    EXPECT_EQ(1, copy_file(at("missing").c_str(), at("copy2").c_str()));
    EXPECT_FALSE(exists(at("copy2")));
    EXPECT_EQ(1, copy_file(src.c_str(), at("nodir/copy").c_str()));
}

}  // namespace
