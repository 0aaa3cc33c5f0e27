/*
 * Drives DotQMailManager, which edits the .qmail delivery instructions in a mail home, through a
 * table of starting text, sequences of edits and expected results. Each case starts from no file
 * or a root-owned copy of its text, runs its edits on a new manager and, when marked as failing,
 * expects the last edit to throw a SystemError naming the path and to leave the file as it was.
 * Any file a successful case leaves must belong to popuser with mode 0600. Another test puts a
 * symbolic link where the file belongs, and the last checks the C functions' 0 and -1 results and
 * what they print to stderr.
 */
#include "storage/dotqmail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <vector>

#include "storage/maildir_manager.h"
#include "storage_fixture.h"
#include "util/errors.h"

namespace {

using namespace storage_test;
using tavro::mail::DotQMailManager;

// The delivery line that enable appends and disable removes, compared literally.
const std::string kDeliver = "| /usr/bin/deliverquota ./Maildir\n";

class DotQmailTest : public SandboxTest {
protected:
    // The home is created through MaildirManager so the directory holding .qmail exists and
    // belongs to popuser; a skipped sandbox does nothing.
    void SetUp() override {
        SandboxTest::SetUp();
        if (IsSkipped()) return;
        tavro::mail::MaildirManager::getInstance().createMailnameHome("example.com", "john");
    }
    const std::string path = kMailnames + "/example.com/john/.qmail";
};

using Op = std::function<void(DotQMailManager&)>;

struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::vector<Op> ops;
    std::optional<std::string> after;   // nullopt: still no file
    bool fails;                         // the last operation throws
};

// Each helper wraps one manager call as an Op so a case can list a sequence; the address is
// captured by value because the Op outlives the argument.
Op reset() { return [](DotQMailManager& q) { q.reset(); }; }
Op enable() { return [](DotQMailManager& q) { q.enableDelivery(); }; }
Op disable() { return [](DotQMailManager& q) { q.disableDelivery(); }; }
Op forward(std::string a) { return [a](DotQMailManager& q) { q.addRedirect(a); }; }
Op unforward(std::string a) { return [a](DotQMailManager& q) { q.removeRedirect(a); }; }

TEST_F(DotQmailTest, EditsAsTable) {
    const Case cases[] = {
        {"reset creates", std::nullopt, {reset()}, "| true\n", false},
        {"reset replaces", "&a@b.c\n| /bin/x\n", {reset()}, "| true\n", false},
        {"reset then enable", std::nullopt, {reset(), enable()}, "| true\n" + kDeliver, false},
        {"enable twice", "| true\n", {enable(), enable()}, "| true\n" + kDeliver, false},
        {"enable replaces plain Maildir", "| true\n./Maildir/\n&a@b.c\n", {enable()},
         "| true\n&a@b.c\n" + kDeliver, false},
        {"enable creates", std::nullopt, {enable()}, kDeliver, false},
        {"disable", "| true\n./Maildir/\n" + kDeliver + "&a@b.c\n", {disable()}, "| true\n&a@b.c\n", false},
        {"disable without plain Maildir line", "| true\n" + kDeliver, {disable()}, "| true\n", false},
        {"disable missing file", std::nullopt, {disable()}, std::nullopt, true},
        {"forward twice ends last", "| true\n&a@b.c\n&x@y.z\n", {forward("a@b.c"), forward("a@b.c")},
         "| true\n&x@y.z\n&a@b.c\n", false},
        {"forward creates", std::nullopt, {forward("a@b.c")}, "&a@b.c\n", false},
        {"forward converts the domain", "| true\n", {forward("J\xc3\xb6rg@b\xc3\xbc" "cher.example")},
         "| true\n&J\xc3\xb6rg@xn--bcher-kva.example\n", false},
        {"unforward", "| true\n&a@b.c\n&a@b.cc\n&xa@b.c\n", {unforward("a@b.c")}, "| true\n&a@b.cc\n&xa@b.c\n",
         false},
        {"unforward last line without newline", "| true\n&a@b.c", {unforward("a@b.c")}, "| true\n", false},
        {"unforward absent", "| true\n&x@y.z\n", {unforward("a@b.c")}, "| true\n&x@y.z\n", false},
        {"unforward missing file", std::nullopt, {unforward("a@b.c")}, std::nullopt, true},
        {"forward without @", "| true\n", {forward("nobody")}, "| true\n", true},
        // A line break would turn the rest of the address into an instruction.
        {"forward with newline", "| true\n", {forward("a@b.c\n|/bin/sh -c evil")}, "| true\n", true},
        {"forward with CR", "| true\n", {forward("a@b.c\r|x")}, "| true\n", true},
        {"forward with NUL", "| true\n", {forward(std::string("a@b.c\0|x", 8))}, "| true\n", true},
        {"unforward with newline", "| true\n&a@b.c\n", {unforward("a@b.c\nx")}, "| true\n&a@b.c\n", true},
    };
    Popuser pop = popuser();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(path.c_str());
        if (c.before) {
            writeFile(path, *c.before);
            ::chmod(path.c_str(), 0644);  // root's, as a person may have left it
        }
        // A new manager per case, so nothing carries over from the case before.
        DotQMailManager q(path);
        for (size_t i = 0; i < c.ops.size(); ++i) {
            if (c.fails && i + 1 == c.ops.size()) {
                try {
                    c.ops[i](q);
                    ADD_FAILURE() << "no exception";
                } catch (const tavro::SystemError& e) {
                    EXPECT_EQ("unable to modify " + path, e.message());
                }
            } else {
                c.ops[i](q);
            }
        }
        // readFile gives nullopt for a missing file, so comparing optionals also covers the cases
        // that must leave no file.
        EXPECT_EQ(c.after, readFile(path));
        // Only a case that ends with a file and did not fail is checked for ownership, since a
        // refused edit leaves the root-owned starting file alone.
        if (c.after && !c.fails) {
            struct stat st = lstatOf(path);
            EXPECT_EQ(pop.uid, st.st_uid);
            EXPECT_EQ(pop.gid, st.st_gid);
            EXPECT_EQ(0600u, st.st_mode & 07777);
        }
    }
}

// The mail home belongs to popuser: a link there must not let root write to,
// or hand over, the file it points to.
TEST_F(DotQmailTest, LinkInPlaceOfTheFileIsRefused) {
    // The target is root-owned, 0644 and has known text; after all five operations it must be
    // unchanged in content, owner and mode, and the link must still be a link rather than a
    // replaced file.
    writeFile("/tmp/victim", "root:x:0:0\n");
    ::chmod("/tmp/victim", 0644);
    fs::create_symlink("/tmp/victim", path);
    const std::vector<Op> ops = {reset(), enable(), disable(), forward("a@b.c"), unforward("a@b.c")};
    for (const Op& op : ops) {
        DotQMailManager q(path);
        EXPECT_THROW(op(q), tavro::SystemError);
    }
    EXPECT_EQ("root:x:0:0\n", readFile("/tmp/victim"));
    struct stat st = lstatOf("/tmp/victim");
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_TRUE(fs::is_symlink(path));
}

// Removing the delivery or a forward from a missing file returns -1 without creating it, while
// reset creates it; after adding and removing the same forward only "| true" is left.
TEST_F(DotQmailTest, PlainFunctionsReturnMinusOneWithAMessage) {
    EXPECT_EQ(-1, dotqmail_remove_delivery(path.c_str()));
    EXPECT_EQ(-1, dotqmail_remove_forward(path.c_str(), "a@b.c"));
    EXPECT_FALSE(present(path));
    EXPECT_EQ(0, dotqmail_reset(path.c_str()));
    EXPECT_EQ(0, dotqmail_add_forward(path.c_str(), "a@b.c"));
    EXPECT_EQ(0, dotqmail_remove_forward(path.c_str(), "a@b.c"));
    EXPECT_EQ("| true\n", readFile(path));
    // A failed system call is reported with its error number, as the panel reads it.
    const std::string missing = kMailnames + "/example.com/nobody/.qmail";
    ::testing::internal::CaptureStderr();
    // The path lies in a home that does not exist, so opening fails with ENOENT, which prints the
    // open message and then the error number with its text.
    EXPECT_EQ(-1, dotqmail_reset(missing.c_str()));
    EXPECT_EQ("Unable to open " + missing + ": No such file or directory\nSystem error 2: No such file or directory\n",
              ::testing::internal::GetCapturedStderr());
}

}  // namespace
