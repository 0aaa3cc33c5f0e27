// The handler store against the real tree under /opt/kvo/handlers (a
// private tmpfs in the sandbox): layout, lookups, actions, follow-up of
// renamed names, and the messages of its failures.
#include "handlers/handler_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/sandbox_env.h"
#include "util/log.h"

namespace {

namespace fs = boost::filesystem;

// The root holds the hook directories with their entry files; kInfo lies below it, which is why
// entries() has to skip it and SetUp's create_directories makes both.
const std::string kRoot = HANDLERS_ROOT_DIR;
const std::string kInfo = HANDLERS_INFO_DIR;

using boxwarden::test::LogCapture;

using CString = std::unique_ptr<char, decltype(&free)>;
// Takes a heap string returned by the store and frees it with free when the wrapper goes; a null
// pointer stays null, so a failed lookup can be tested with get().
CString own(char* text) { return CString(text, &free); }
// Frees the string after copying it; a null result becomes "<null>", so a failed lookup compares
// as an ordinary string in EXPECT_EQ.
std::string str(char* text) {
    CString owned = own(text);
    return owned ? owned.get() : "<null>";
}

// Reads in binary so the bytes are kept exactly as stored; a file that cannot be opened yields an
// empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// lstat looks at the path itself, so a symbolic link counts as present even when its target is
// gone.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Masks with 07777 to drop the file type bits but keep the permission and setuid/setgid/sticky
// bits, so a directory compares directly against 0755; a failed lstat is recorded with the path.
mode_t modeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

// The handler names under info, sorted.
std::set<std::string> handlers() {
    // directory_iterator also lists dot-prefixed entries such as .new-, .old- or .enable-
    // leftovers, so a test that compares this set also shows that none remain.
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(kInfo)) names.insert(e.path().filename().string());
    return names;
}

// Every path below the root as "path" or "path -> target", sorted; the
// whole tree for before/after comparisons.
std::set<std::string> tree() {
    // Directories appear as bare paths, links with their stored target and regular files with
    // their contents; modes are not recorded, so two equal trees can still differ in permissions.
    std::set<std::string> out;
    for (fs::recursive_directory_iterator it(kRoot), end; it != end; ++it) {
        std::string line = it->path().string();
        // symlink_status keeps links from being followed, so an executable link is recorded by its
        // target string and not by the program it reaches.
        if (fs::is_symlink(it->symlink_status())) line += " -> " + fs::read_symlink(it->path()).string();
        else if (fs::is_regular_file(it->symlink_status())) line += " = " + readFile(it->path().string());
        out.insert(line);
    }
    return out;
}

// The entry files below the hook directories, as "hook/type[/key]/name".
std::set<std::string> entries() {
    std::set<std::string> out;
    for (fs::recursive_directory_iterator it(kRoot), end; it != end; ++it) {
        // A prefix test: every path under the info tree is skipped, and at the info directory
        // itself recursion is switched off so its handler directories are never walked.
        if (it->path().string().rfind(kInfo, 0) == 0) {
            if (it->path() == kInfo) it.disable_recursion_pending();
            continue;
        }
        if (fs::is_regular_file(it->symlink_status()))
            out.insert(it->path().string().substr(kRoot.size() + 1));
    }
    return out;
}

class HandlerStore : public ::testing::Test {
protected:
    // Checks for the sandbox first because the next line wipes the whole root; every test then
    // starts with an empty store that has only the info directory. The old link is removed first
    // because create_symlink fails on an existing path.
    void SetUp() override {
        ASSERT_TRUE(boxwarden::test::inSandbox());
        fs::remove_all(kRoot);
        fs::create_directories(kInfo);
        // An executable reached through a link, to see the copy resolve it.
        fs::create_directories("/tmp/hooks");
        // The temporary stream writes and closes at the end of this statement, before the
        // permissions are set.
        std::ofstream("/tmp/hooks/real") << "#!/bin/sh\n";
        fs::permissions("/tmp/hooks/real", fs::perms(0755));
        fs::remove("/tmp/hooks/link");
        fs::create_symlink("/tmp/hooks/real", "/tmp/hooks/link");
    }

    // Adds an enabled handler and returns its name.
    std::string add(const char* tmpl, const char* type, const char* key, const char* hook = "before-local",
                    const char* priority = "10", int action = HANDLER_ACTION_ENABLE) {
        std::set<std::string> before = handlers();
        EXPECT_EQ(0, mail_handler_add(tmpl, type, key, "/tmp/hooks/link", "ctx", hook, priority, action))
            << tmpl << " " << type << " " << (key ? key : "");
        for (const auto& name : handlers())
            if (!before.count(name)) return name;
        return "<none>";
    }
};

TEST_F(HandlerStore, RecipientHandlerIsRegisteredAndEnabledInTheExactLayout) {
    // The template keeps its capitals in the handler name, while the key is lowercased both in the
    // stored recipient file and in the entry path.
    const std::string name = add("T", "Recipient", "John.Doe@Example.COM");
    ASSERT_EQ(11u, name.size()) << name;  // "10-T-" and six random characters
    EXPECT_EQ(0, name.rfind("10-T-", 0)) << name;

    const std::string dir = kInfo + "/" + name;
    EXPECT_EQ(0755u, modeOf(dir));
    EXPECT_EQ("before-local\n", readFile(dir + "/hook"));
    EXPECT_EQ("ctx\n", readFile(dir + "/context"));
    EXPECT_EQ("recipient\n", readFile(dir + "/handler-type"));
    EXPECT_EQ("john.doe@example.com\n", readFile(dir + "/recipient"));
    // Each parameter file is 0644; the executable is a link, so it is left out of the mode check.
    for (const char* file : {"hook", "context", "handler-type", "recipient"})
        EXPECT_EQ(0644u, modeOf(dir + "/" + file)) << file;
    EXPECT_EQ("/tmp/hooks/link", fs::read_symlink(dir + "/executable").string());  // as given
    EXPECT_EQ(std::set<std::string>({"hook", "context", "handler-type", "recipient", "executable"}),
              [&] {
                  std::set<std::string> files;
                  for (auto& e : fs::directory_iterator(dir)) files.insert(e.path().filename().string());
                  return files;
              }());

    // An enabled handler is an empty file named after it in hook/type/key; the three directories
    // above it are made 0755.
    const std::string entry = kRoot + "/before-local/recipient/john.doe@example.com/" + name;
    EXPECT_EQ("", readFile(entry));
    for (const char* d : {"/before-local", "/before-local/recipient", "/before-local/recipient/john.doe@example.com"})
        EXPECT_EQ(0755u, modeOf(kRoot + d)) << d;
    // CHECK answers 1 for an enabled handler; the later tests show 0 for a disabled one and -1 for
    // errors.
    EXPECT_EQ(1, control_handler_queue(name.c_str(), nullptr, HANDLER_ACTION_CHECK));
}

// Type names and keys are matched without case and written lowercased into the entry path, e.g.
// SENDER-domain with X.com gives sender-domain/x.com; global has no key level.
TEST_F(HandlerStore, EachTypeHasItsEntryPlaceAndAnEmptyValueLeavesNoFile) {
    struct Case {
        const char* type;
        const char* key;
        std::string entryDir;  // below the root
    } cases[] = {
        {"sender", "a@x.com", "before-queue/sender/a@x.com"},
        {"recipient", "a@x.com", "before-queue/recipient/a@x.com"},
        {"SENDER-domain", "X.com", "before-queue/sender-domain/x.com"},
        {"recipient-domain", "x.com", "before-queue/recipient-domain/x.com"},
        {"global", nullptr, "before-queue/global"},
    };
    for (const auto& c : cases) {
        const std::string name = add("t", c.type, c.key, "before-queue");
        EXPECT_TRUE(exists(kRoot + "/" + c.entryDir + "/" + name)) << c.type;
    }
    // The global handler: an empty "global" flag file and no key file.
    std::string global = str(get_handler_name("t", "global", nullptr, "before-queue"));
    EXPECT_EQ("", readFile(kInfo + "/" + global + "/global"));

    // Added disabled with an empty context: no entry is made and no context file is written, so
    // CHECK gives 0.
    ASSERT_EQ(0, mail_handler_add("e", "global", nullptr, "/tmp/hooks/real", "", "before-queue", "1",
                                  HANDLER_ACTION_DISABLE));
    std::string noContext = str(get_handler_name("e", "global", nullptr, "before-queue"));
    EXPECT_FALSE(exists(kInfo + "/" + noContext + "/context"));
    EXPECT_EQ(0, control_handler_queue(noContext.c_str(), nullptr, HANDLER_ACTION_CHECK));
}

TEST_F(HandlerStore, EnableDisableAndCheckMoveOnlyTheEntryAndTidyTheKeyDirectory) {
    const std::string a = add("t", "recipient", "a@x.com");
    const std::string b = add("u", "recipient", "a@x.com");
    const std::string keyDir = kRoot + "/before-local/recipient/a@x.com";

    // Disabling removes only a's entry file; b's entry in the same key directory stays.
    EXPECT_EQ(0, control_handler_queue(a.c_str(), nullptr, HANDLER_ACTION_DISABLE));
    EXPECT_EQ(std::set<std::string>({"before-local/recipient/a@x.com/" + b}), entries());
    EXPECT_EQ(0, control_handler_queue(a.c_str(), nullptr, HANDLER_ACTION_DISABLE));  // already off
    EXPECT_EQ(0, control_handler_queue(b.c_str(), nullptr, HANDLER_ACTION_DISABLE));
    // The key directory goes with its last entry, but the type directory above it stays.
    EXPECT_FALSE(exists(keyDir)) << "the key directory of the last handler goes with it";
    EXPECT_TRUE(exists(kRoot + "/before-local/recipient"));

    // Snapshot with both disabled: enabling and disabling a again must restore the tree exactly,
    // so the key directory recreated on enable has to be removed again on disable.
    auto before = tree();
    EXPECT_EQ(0, control_handler_queue(a.c_str(), nullptr, HANDLER_ACTION_CHECK));
    EXPECT_EQ(0, control_handler_queue(a.c_str(), nullptr, HANDLER_ACTION_ENABLE));
    EXPECT_EQ(1, control_handler_queue(a.c_str(), nullptr, HANDLER_ACTION_CHECK));
    EXPECT_EQ(0, control_handler_queue(a.c_str(), nullptr, HANDLER_ACTION_ENABLE));  // twice is fine
    EXPECT_EQ(std::set<std::string>({"before-local/recipient/a@x.com/" + a}), entries());
    EXPECT_EQ(0, control_handler_queue(a.c_str(), nullptr, HANDLER_ACTION_DISABLE));
    EXPECT_EQ(before, tree());

    // Removal drops the handler's info directory, leaving only b.
    EXPECT_EQ(0, mail_handler_remove(a.c_str()));
    EXPECT_EQ(std::set<std::string>({b}), handlers());

    LogCapture log;
    // An action code outside the known ones returns -1 and logs the code with the handler's name.
    EXPECT_EQ(-1, control_handler_queue(b.c_str(), nullptr, 9));
    EXPECT_TRUE(log.has("UKNOWN ACTION 9 requested for handler " + b)) << log.all();
}

TEST_F(HandlerStore, AHandlerIsFoundByItsOwnTemplateOnly) {
    const std::string antispam = add("antispam", "recipient", "a@x.com");
    const std::string dashed = add("my-spam", "recipient", "a@x.com");

    // The template must match the whole template part of the name: neither a suffix (spam in
    // antispam) nor a prefix (anti) finds a handler, while type and key match without case.
    EXPECT_EQ("<null>", str(get_handler_name("spam", "recipient", "a@x.com", "before-local")));
    EXPECT_EQ("<null>", str(get_handler_name("anti", "recipient", "a@x.com", "before-local")));
    EXPECT_EQ(antispam, str(get_handler_name("antispam", "recipient", "A@X.Com", "before-local")));
    EXPECT_EQ(antispam, str(get_handler_name("antispam", "RECIPIENT", "a@x.com", "before-local")));
    EXPECT_EQ(dashed, str(get_handler_name("my-spam", "recipient", "a@x.com", "before-local")));
    // Hook, type and key must match too.
    EXPECT_EQ("<null>", str(get_handler_name("antispam", "recipient", "a@x.com", "before-queue")));
    EXPECT_EQ("<null>", str(get_handler_name("antispam", "sender", "a@x.com", "before-local")));
    EXPECT_EQ("<null>", str(get_handler_name("antispam", "recipient", "b@x.com", "before-local")));

    // Removing "spam" by template leaves "antispam" and "my-spam" alone.
    EXPECT_EQ(0, mass_control_handler_queue("spam", HANDLER_ACTION_REMOVE));
    EXPECT_EQ(std::set<std::string>({antispam, dashed}), handlers());
}

// The priority is what precedes the first hyphen, the random part what follows the last, and the
// template is everything between, so 5-my-own-filter-xxxxxx yields template my-own-filter. With
// one hyphen (10-spam) first and last coincide, giving a priority but no template.
TEST_F(HandlerStore, HandlerNamesAreTakenApartAtTheFirstAndLastHyphen) {
    struct Case {
        const char* name;
        const char* priority;  // null: refused
        const char* tmpl;
        const char* message;
    } cases[] = {
        {"10-spam-Ab12Cd", "10", "spam", nullptr},
        {"5-my-own-filter-xxxxxx", "5", "my-own-filter", nullptr},
        {"nodash", nullptr, nullptr, "Invalid handler name 'nodash': missing priority section"},
        {"10-spam", "10", nullptr, "Invalid handler name '10-spam': missing random part"},
        {"10--Ab12Cd", "10", nullptr, "Invalid handler name '10--Ab12Cd': empty template part"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        CString priority = own(get_priority_from_name(c.name));
        CString tmpl = own(get_template_from_name(c.name));
        // EXPECT_STREQ treats two null pointers as equal, so a refused part is checked as null.
        EXPECT_STREQ(c.tmpl, tmpl.get()) << c.name;
        EXPECT_STREQ(c.priority, priority.get()) << c.name;
        // Only a refused name has its message checked; each case captures its own log.
        if (c.message) {
            EXPECT_TRUE(log.has(c.message)) << c.name << ": " << log.all();
        }
    }
    // Type words map to codes 0 to 4 without regard to case; an empty, null or unknown word gives
    // 65535.
    struct TypeCase {
        const char* word;
        int code;
    } types[] = {{"sender", 0}, {"Recipient", 1}, {"sender-domain", 2}, {"RECIPIENT-DOMAIN", 3},
                 {"global", 4}, {"", 65535},      {nullptr, 65535},    {"domain", 65535}};
    for (const auto& t : types) EXPECT_EQ(t.code, get_handler_type(t.word)) << (t.word ? t.word : "(null)");
}

TEST_F(HandlerStore, MovingADomainRekeysItsOwnAndItsMailnamesHandlersOnly) {
    const std::string ofUser = add("t", "recipient", "joe@old.com");
    const std::string ofDomain = add("t", "sender-domain", "old.com");
    const std::string ofOther = add("t", "recipient", "joe@old.com.evil");
    const std::string ofOtherUser = add("t", "recipient", "old.com@other.com");
    const std::string global = add("t", "global", nullptr);
    const std::string disabledUser = add("d", "sender", "ann@old.com", "before-remote", "7", HANDLER_ACTION_DISABLE);

    ASSERT_EQ(0, mass_control_handler_by_mailname("old.com", "new.com", HANDLER_ACTION_MOVE));

    std::set<std::string> names = handlers();
    EXPECT_FALSE(names.count(ofUser));
    EXPECT_FALSE(names.count(ofDomain));
    EXPECT_FALSE(names.count(disabledUser));
    EXPECT_TRUE(names.count(ofOther) && names.count(ofOtherUser) && names.count(global));
    // Six: the three untouched handlers plus one clone for each of the three moved ones, whose
    // originals are gone.
    EXPECT_EQ(6u, names.size());

    CString joe = own(get_handler_name("t", "recipient", "joe@new.com", "before-local"));
    CString dom = own(get_handler_name("t", "sender-domain", "new.com", "before-local"));
    CString ann = own(get_handler_name("d", "sender", "ann@new.com", "before-remote"));
    ASSERT_TRUE(joe && dom && ann);
    // The clone keeps the original's hook and priority; only the random part is new.
    EXPECT_EQ(0, std::string(ann.get()).rfind("7-d-", 0)) << "the priority goes along";
    // A clone points at the resolved executable and is enabled, even where
    // the original was not.
    EXPECT_EQ("/tmp/hooks/real", fs::read_symlink(kInfo + "/" + joe.get() + "/executable").string());
    EXPECT_EQ("ctx\n", readFile(kInfo + "/" + joe.get() + "/context"));
    // The disabled sender handler comes back with an entry under before-remote, so a moved handler
    // is enabled whatever its state before.
    EXPECT_EQ(std::set<std::string>({
                  "before-local/recipient/joe@new.com/" + std::string(joe.get()),
                  "before-local/sender-domain/new.com/" + std::string(dom.get()),
                  "before-local/recipient/joe@old.com.evil/" + ofOther,
                  "before-local/recipient/old.com@other.com/" + ofOtherUser,
                  "before-local/global/" + global,
                  "before-remote/sender/ann@new.com/" + std::string(ann.get()),
              }),
              entries());
    EXPECT_FALSE(exists(kRoot + "/before-local/recipient/joe@old.com"));
}

TEST_F(HandlerStore, CopyKeepsTheOriginalAndIsNotRepeated) {
    const std::string joe = add("t", "recipient", "joe@x.com");
    // COPY makes a clone for the alias and keeps joe's handler; the second identical COPY leaves
    // the tree as it was, so no duplicate clone is made.
    ASSERT_EQ(0, mass_control_handler_by_mailname("joe@x.com", "alias@x.com", HANDLER_ACTION_COPY));
    auto once = tree();
    ASSERT_EQ(0, mass_control_handler_by_mailname("joe@x.com", "alias@x.com", HANDLER_ACTION_COPY));
    EXPECT_EQ(once, tree());
    EXPECT_EQ(2u, handlers().size());
    EXPECT_TRUE(handlers().count(joe));

    // Removal by mail name takes the alias's handler only.
    ASSERT_EQ(0, mass_control_handler_by_mailname("alias@x.com", nullptr, HANDLER_ACTION_REMOVE));
    EXPECT_EQ(std::set<std::string>({joe}), handlers());
    EXPECT_EQ(std::set<std::string>({"before-local/recipient/joe@x.com/" + joe}), entries());
}

TEST_F(HandlerStore, MassActionByTemplateOrAll) {
    const std::string a = add("t", "recipient", "a@x.com", "before-local");
    const std::string b = add("t", "sender", "a@x.com", "before-queue");
    const std::string c = add("other", "global", nullptr, "before-remote");

    // Template t covers handlers in different hooks and types; the handler with template other
    // keeps its entry. The word all then acts on every handler.
    ASSERT_EQ(0, mass_control_handler_queue("t", HANDLER_ACTION_DISABLE));
    EXPECT_EQ(std::set<std::string>({"before-remote/global/" + c}), entries());
    ASSERT_EQ(0, mass_control_handler_queue("all", HANDLER_ACTION_ENABLE));
    EXPECT_EQ(3u, entries().size());
    ASSERT_EQ(0, mass_control_handler_queue("all", HANDLER_ACTION_DISABLE));
    EXPECT_TRUE(entries().empty());

    // A stray entry that is no handler name counts as an error; the rest is
    // still done.
    fs::create_directory(kInfo + "/stray");
    LogCapture log;
    // stray has no hyphen, so it fails the name parse and is counted as one error; the two t
    // handlers are still enabled and the call returns -1.
    EXPECT_EQ(-1, mass_control_handler_queue("t", HANDLER_ACTION_ENABLE));
    EXPECT_TRUE(log.has("Some errors was occured in mass hook operation. errors: 1")) << log.all();
    EXPECT_EQ(2u, entries().size());
}

TEST_F(HandlerStore, UpdateRenewsTheHandlerAndKeepsItsState) {
    const std::string on = add("t", "recipient", "a@x.com");
    const std::string off = add("t", "recipient", "b@x.com", "before-local", "10", HANDLER_ACTION_DISABLE);

    ASSERT_EQ(0, mail_handler_update("t", "recipient", "a@x.com", "/tmp/hooks/real", "new", "before-local", "20"));
    ASSERT_EQ(0, mail_handler_update("t", "recipient", "B@X.com", nullptr, nullptr, "before-local", nullptr));

    std::string newOn = str(get_handler_name("t", "recipient", "a@x.com", "before-local"));
    std::string newOff = str(get_handler_name("t", "recipient", "b@x.com", "before-local"));
    EXPECT_EQ(std::set<std::string>({newOn, newOff}), handlers());
    EXPECT_NE(on, newOn);
    EXPECT_NE(off, newOff);
    EXPECT_EQ(0, newOn.rfind("20-t-", 0));
    EXPECT_EQ(0, newOff.rfind("10-t-", 0));
    EXPECT_EQ("new\n", readFile(kInfo + "/" + newOn + "/context"));
    // The disabled handler stays disabled (no entry below), and its executable is still the link
    // as first given, not the resolved program.
    EXPECT_EQ("ctx\n", readFile(kInfo + "/" + newOff + "/context"));
    EXPECT_EQ("/tmp/hooks/link", fs::read_symlink(kInfo + "/" + newOff + "/executable").string());
    EXPECT_EQ(std::set<std::string>({"before-local/recipient/a@x.com/" + newOn}), entries());

    LogCapture log;
    // Updating a handler that does not exist fails and names template, key and hook.
    EXPECT_EQ(-1, mail_handler_update("t", "recipient", "c@x.com", nullptr, nullptr, "before-local", nullptr));
    EXPECT_TRUE(log.has("Handler t for c@x.com does not exist in queue before-local")) << log.all();
}

TEST_F(HandlerStore, UpdateNeverDropsAHandlerItCannotRegisterAgain) {
    const std::string h = add("t", "recipient", "a@x.com");
    auto before = tree();
    LogCapture log;
    // The new executable cannot be stat'ed, so the update fails before the old handler is touched.
    EXPECT_EQ(-1, mail_handler_update("t", "recipient", "a@x.com", "/no/such/program", "c", "before-local", "1"));
    EXPECT_TRUE(log.has("Unable to stat executable '/no/such/program': No such file or directory")) << log.all();
    // The executable it points at is gone: the update is refused as well.
    fs::remove("/tmp/hooks/link");
    // With the link gone the stored executable points nowhere; an update that keeps it would be
    // registering a missing program, so it is refused too.
    EXPECT_EQ(-1, mail_handler_update("t", "recipient", "a@x.com", nullptr, "c", "before-local", "1"));
    fs::create_symlink("/tmp/hooks/real", "/tmp/hooks/link");
    // The tree is unchanged: a refused update neither drops nor renames the existing handler.
    EXPECT_EQ(before, tree());
}

TEST_F(HandlerStore, UnsafeNamesAreRefusedBeforeAnythingChanges) {
    add("t", "recipient", "a@x.com");
    // A 256-character key, too long to be taken.
    const std::string longName(256, 'a');
    struct Case {
        const char *tmpl, *key, *hook, *priority;
    } cases[] = {
        {"../x", "a@x.com", "before-local", "10"},   {"a/b", "a@x.com", "before-local", "10"},
        {"t", "../../etc", "before-local", "10"},    {"t", "..", "before-local", "10"},
        {"t", "a@x.com\nb", "before-local", "10"},   {"t", "a b@x.com", "before-local", "10"},
        {"t", "a@x.com", "..", "10"},                {"t", "a@x.com", "../../tmp", "10"},
        {"t", "a@x.com", "", "10"},                  {"t", "a@x.com", "before-local", "../1"},
        {"t", longName.c_str(), "before-local", "10"}, {"", "a@x.com", "before-local", "10"},
        {"t\t", "a@x.com", "before-local", "10"},
    };
    // The cases cover path separators, dot-dot, newlines, blanks, tabs, an empty hook or template,
    // a path in the priority and the overlong key; none may change the tree, and the key ../../etc
    // is why /etc/passwd is checked at the end.
    auto before = tree();
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(-1, mail_handler_add(c.tmpl, "recipient", c.key, "/tmp/hooks/real", "ctx", c.hook, c.priority,
                                       HANDLER_ACTION_ENABLE))
            << c.tmpl << "|" << c.key << "|" << c.hook << "|" << c.priority;
        // Each refusal must log exactly one line.
        EXPECT_EQ(1u, log.texts().size()) << "one clear line: " << log.all();
        if (std::string(c.priority) == "10") {  // else the lookup rightly finds the handler "t" of a@x.com
            EXPECT_EQ(nullptr, own(get_handler_name(c.tmpl, "recipient", c.key, c.hook)).get());
        }
    }
    {
        LogCapture log;
        EXPECT_EQ(-1, mail_handler_add("t", "recipient", "n@x.com", "/tmp/hooks/real", "a\nb", "before-local", "10",
                                       HANDLER_ACTION_ENABLE));
        EXPECT_EQ(-1, mail_handler_update("t", "recipient", "a@x.com", nullptr, "a\rb", "before-local", nullptr));
        // A control character in the context is shown escaped as \x0a in the message; the add and
        // the update are both refused.
        EXPECT_TRUE(log.has("Invalid context 'a\\x0ab': it must be one line without control characters"))
            << log.all();
    }
    // Mail names with dot-dot are refused on either side of a copy, and a handler name of ../info
    // on control.
    EXPECT_EQ(-1, mass_control_handler_by_mailname("../x.com", "y.com", HANDLER_ACTION_COPY));
    EXPECT_EQ(-1, mass_control_handler_by_mailname("a@x.com", "b/../c", HANDLER_ACTION_COPY));
    EXPECT_EQ(-1, control_handler_queue("../info", nullptr, HANDLER_ACTION_REMOVE));
    EXPECT_EQ(before, tree());
    EXPECT_TRUE(exists("/etc/passwd"));
}

TEST_F(HandlerStore, FailuresAreReportedWithTheirMessages) {
    struct Case {
        const char* what;
        std::function<int()> call;
        std::string message;
    };
    const std::string h = add("t", "recipient", "a@x.com");
    std::vector<Case> cases = {
        {"missing executable",
         [] { return mail_handler_add("t", "sender", "a@x.com", "/nope", "c", "before-local", "1", 2); },
         "Unable to stat executable '/nope': No such file or directory"},
        {"invalid type",
         [] { return mail_handler_add("t", "bogus", "a@x.com", "/tmp/hooks/real", "c", "before-local", "1", 2); },
         "Handler type is invalid: bogus"},
        {"null type",
         [] { return mail_handler_add("t", nullptr, "a@x.com", "/tmp/hooks/real", "c", "before-local", "1", 2); },
         "Handler type is invalid: (null)"},
        {"no key",
         [] { return mail_handler_add("t", "sender", "", "/tmp/hooks/real", "c", "before-local", "1", 2); },
         "HandlerTypeName parameter is not defined"},
        {"lookup without hook",
         [] { return get_handler_name("t", "sender", "a@x.com", "") ? 0 : -1; },
         "Some parameter(s) were not defined"},
        {"lookup with invalid type",
         [] { return get_handler_name("t", "bogus", "a@x.com", "before-local") ? 0 : -1; },
         "Invalid handler type 'bogus'"},
        {"lookup without key",
         [] { return get_handler_name("t", "sender", nullptr, "before-local") ? 0 : -1; },
         "Some parameter was not defined"},
        {"missing parameter",
         [h] { return get_handler_parameter(h.c_str(), "sender") ? 0 : -1; },
         "No such parameter 'sender' for handler " + std::string("'") + h + "'"},
        {"unknown handler",
         [] { return control_handler_queue("1-t-nosuch", nullptr, HANDLER_ACTION_ENABLE); },
         "Unable to fetch 'handler-type' parameter value for handler '1-t-nosuch'"},
    };
    auto before = tree();
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(-1, c.call()) << c.what;
        EXPECT_TRUE(log.has(c.message)) << c.what << ": " << log.all();
        // Every line logged for a failure is at level 3.
        for (int level : log.levels()) EXPECT_EQ(3, level) << c.what;
    }
    // None of the failing calls changed the store.
    EXPECT_EQ(before, tree());

    // A handler whose stored type is broken.
    std::ofstream(kInfo + "/" + h + "/handler-type") << "weird\n";
    LogCapture log;
    // The stored handler-type file is read back and validated on each action; the unknown word
    // makes the disable fail and is named in the message.
    EXPECT_EQ(-1, control_handler_queue(h.c_str(), nullptr, HANDLER_ACTION_DISABLE));
    EXPECT_TRUE(log.has("Invalid handler type 'weird' for handler '" + h + "'")) << log.all();
}

// What a run killed part-way leaves, as the next change of the store finds
// it: a staged handler and a half-removed one are thrown away, a handler
// whose enabling was interrupted gets its hook entry, a handler disabled on
// purpose stays disabled, and an update whose new handler was written whole
// is finished.
TEST_F(HandlerStore, TheNextChangeFinishesOrUndoesWhatAKilledRunLeft) {
    // enabling loses its entry and key directory but keeps a .enable- marker, as if killed
    // mid-enable; the marker for Never1 has no handler directory behind it.
    const std::string enabling = add("spam", "recipient", "a@x.com");
    const std::string disabled = add("spam", "recipient", "b@x.com", "before-local", "10", HANDLER_ACTION_DISABLE);
    fs::remove(kRoot + "/before-local/recipient/a@x.com/" + enabling);
    fs::remove(kRoot + "/before-local/recipient/a@x.com");
    std::ofstream(kInfo + "/.enable-" + enabling).flush();
    std::ofstream(kInfo + "/.enable-10-spam-Never1").flush();  // killed before its rename
    // A staged handler with only a hook file, and a half-removed one under .old-; both are to be
    // thrown away.
    fs::create_directories(kInfo + "/.new-10-spam-Staged");
    std::ofstream(kInfo + "/.new-10-spam-Staged/hook") << "before-local\n";
    fs::create_directories(kInfo + "/.old-10-spam-Gone12");
    std::ofstream(kInfo + "/.old-10-spam-Gone12/context") << "ctx\n";
    // Only the add below and the lookup further down run after leftovers are planted, so between
    // them they must finish or undo all of it.
    const std::string updated = add("spam", "recipient", "d@x.com");
    const std::string renewed = "10-spam-Renew1";
    fs::create_directory(kInfo + "/.new-" + renewed);
    for (const char* file : {"hook", "handler-type", "recipient"})
        fs::copy_file(kInfo + "/" + updated + "/" + file, kInfo + "/.new-" + renewed + "/" + file);
    fs::copy_symlink(kInfo + "/" + updated + "/executable", kInfo + "/.new-" + renewed + "/executable");
    std::ofstream(kInfo + "/.new-" + renewed + "/context") << "ctx2\n";
    std::ofstream(kInfo + "/.enable-" + renewed).flush();
    fs::create_symlink(updated, kInfo + "/.replace-" + renewed);

    // A lookup never takes what is left for a handler: the staged one's
    // missing parameters would fail it.
    EXPECT_EQ(nullptr, own(get_handler_name("spam", "recipient", "c@x.com", "before-local")).get());
    // updated has been replaced by renewed, the disabled handler is kept, and the dot-prefixed
    // leftovers are all gone.
    EXPECT_EQ(std::set<std::string>({enabling, disabled, renewed}), handlers());
    EXPECT_EQ(std::set<std::string>(
                  {"before-local/recipient/a@x.com/" + enabling, "before-local/recipient/d@x.com/" + renewed}),
              entries());
    EXPECT_EQ("ctx2\n", readFile(kInfo + "/" + renewed + "/context"));
}

TEST_F(HandlerStore, WithoutTheInfoDirectoryAddAndMassOperationsFail) {
    // With the info directory gone every operation that must list or create a handler fails.
    fs::remove_all(kInfo);
    LogCapture log;
    EXPECT_EQ(-1, mail_handler_add("t", "global", nullptr, "/tmp/hooks/real", "c", "before-queue", "1", 2));
    // The name pattern shows the six-character random part as a template filled in when the
    // directory is made.
    EXPECT_TRUE(log.has("Unable to create directory " + kInfo + "/1-t-XXXXXX: No such file or directory"))
        << log.all();
    EXPECT_EQ(-1, mass_control_handler_queue("all", HANDLER_ACTION_DISABLE));
    EXPECT_EQ(-1, mass_control_handler_by_mailname("x.com", nullptr, HANDLER_ACTION_REMOVE));
    EXPECT_EQ(nullptr, own(get_handler_name("t", "global", nullptr, "before-queue")).get());
    EXPECT_TRUE(log.has("Unable to open directory " + kInfo + ": No such file or directory")) << log.all();
}

TEST_F(HandlerStore, TheRefreshProgramRunsAfterEveryChangeButNotForACheck) {
    // The program appends its arguments as one line per run to /tmp/refresh.log, so the file
    // counts the runs.
    const std::string program = HANDLERS_TMPFS_PROGRAM;
    fs::create_directories(fs::path(program).parent_path());
    {
        std::ofstream(program) << "#!/bin/sh\necho \"$@\" >> /tmp/refresh.log\n";
    }
    // Executable by its owner; the end of the test clears that bit to show the program is then
    // skipped.
    fs::permissions(program, fs::perms(0744));
    const std::string h = add("t", "recipient", "a@x.com");
    // One run for the add, with the argument refresh.
    EXPECT_EQ("refresh\n", readFile("/tmp/refresh.log"));
    EXPECT_EQ(1, control_handler_queue(h.c_str(), nullptr, HANDLER_ACTION_CHECK));
    // CHECK added no line; the disable added the second.
    EXPECT_EQ(0, control_handler_queue(h.c_str(), nullptr, HANDLER_ACTION_DISABLE));
    EXPECT_EQ("refresh\nrefresh\n", readFile("/tmp/refresh.log"));

    // A failing refresh is logged; the action itself still succeeds.
    {
        // A refresh that exits 3 is logged, but the enable still returns 0, and CHECK then shows
        // it took effect.
        std::ofstream(program) << "#!/bin/sh\nexit 3\n";
    }
    LogCapture log;
    EXPECT_EQ(0, control_handler_queue(h.c_str(), nullptr, HANDLER_ACTION_ENABLE));
    EXPECT_TRUE(log.has("Cannot sync tmps storage to fs")) << log.all();
    EXPECT_EQ(1, control_handler_queue(h.c_str(), nullptr, HANDLER_ACTION_CHECK));

    // Not executable by its owner: not run.
    fs::permissions(program, fs::perms(0644));
    // Without the owner's execute bit the program is not run and the refresh reports 0.
    EXPECT_EQ(0, tmpfs_handlers_refresh());
}

}  // namespace
