// The mail handler commands run as the panel runs them, checked against the
// handler tree they leave under /opt/kvo/handlers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox_env.h"

namespace {

namespace fs = boost::filesystem;
using boxwarden::test::runBoxwarden;
using boxwarden::test::RunResult;

// Root of the handler tree: entry files for each hook, type and key sit under it, and each
// handler's parameter files sit under info.
const std::string kRoot = "/opt/kvo/handlers";
const std::string kInfo = kRoot + "/info";
// SetUp writes this script, and every add and update names it as the handler's executable;
// handlers then store it as a symlink.
const std::string kExe = "/tmp/filter";

// The file is read in binary, so any trailing newline stays in the text. A file that cannot be
// opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every path below the root with its mode, and a file's content or a link's
// target: two equal snapshots mean nothing in the tree changed.
std::set<std::string> snapshot() {
    std::set<std::string> out;
    // The set sorts its lines, so traversal order does not matter when comparing two snapshots.
    for (fs::recursive_directory_iterator it(kRoot), end; it != end; ++it) {
        struct stat st;
        // lstat is used so that a symlink is recorded as itself rather than as its target.
        lstat(it->path().c_str(), &st);
        std::ostringstream line;
        // Only the permission bits are kept. std::oct stays set on the stream, so the uid is
        // printed in octal too, which is still enough for comparing snapshots.
        line << it->path().string() << " " << std::oct << (st.st_mode & 07777) << " " << st.st_uid;
        if (S_ISLNK(st.st_mode)) line << " -> " << fs::read_symlink(it->path()).string();
        if (S_ISREG(st.st_mode)) line << " = " << readFile(it->path().string());
        out.insert(line.str());
    }
    return out;
}

// Handler names under info.
std::set<std::string> handlers() {
    std::set<std::string> names;
    // Each directory directly under info is one handler, named as in "10-spam-<random>" (priority,
    // template, then a random part).
    for (auto& e : fs::directory_iterator(kInfo)) names.insert(e.path().filename().string());
    return names;
}

// Entry files as "hook/type[/key]/name".
std::set<std::string> entries() {
    std::set<std::string> out;
    for (fs::recursive_directory_iterator it(kRoot), end; it != end; ++it) {
        // The info subtree holds parameter files, not entries, so recursion into it is switched
        // off and it adds nothing to the set.
        if (it->path() == kInfo) {
            it.disable_recursion_pending();
            continue;
        }
        if (fs::is_regular_file(it->symlink_status())) out.insert(it->path().string().substr(kRoot.size() + 1));
    }
    return out;
}

// The parameter files of one handler as "name=content", and its link.
std::map<std::string, std::string> params(const std::string& handler) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::directory_iterator(kInfo + "/" + handler)) {
        const std::string file = e.path().filename().string();
        // A parameter file maps to its content, for example "ctx\n". A link maps to its target
        // with a "-> " prefix, so executable maps to "-> /tmp/filter".
        out[file] = fs::is_symlink(e.symlink_status()) ? "-> " + fs::read_symlink(e.path()).string()
                                                        : readFile(e.path().string());
    }
    return out;
}

// Builds the arguments of --add-handler or --update-handler in the order the help lists them. The
// defaults give hook before-local, priority 10 and context ctx.
std::vector<std::string> full(const std::string& command, const std::string& tmpl, const std::string& type,
                              const std::string& keys, const std::string& hook = "before-local",
                              const std::string& priority = "10", const std::string& context = "ctx") {
    std::vector<std::string> args = {command, "--handler-name=" + tmpl, "--handler-type=" + type};
    // An empty keys string leaves the option out entirely, as a global handler needs. A blank-only
    // value such as " , " is still passed on.
    if (!keys.empty()) args.push_back("--handler-type-name=" + keys);
    args.insert(args.end(), {"--executable=" + kExe, "--context=" + context, "--hook=" + hook,
                             "--priority=" + priority});
    return args;
}

// Builds the shorter arguments of remove, enable, disable and check, which take no executable,
// context or priority.
std::vector<std::string> brief(const std::string& command, const std::string& tmpl, const std::string& type,
                               const std::string& key, const std::string& hook = "before-local") {
    std::vector<std::string> args = {command, "--handler-name=" + tmpl, "--handler-type=" + type};
    if (!key.empty()) args.push_back("--handler-type-name=" + key);
    args.push_back("--hook=" + hook);
    return args;
}

// Puts the exit status and both output streams into a failure message.
std::string show(const RunResult& r) { return "status " + std::to_string(r.status) + "\nout:\n" + r.out + "err:\n" + r.err; }

class HandlerCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test writes under /opt/kvo and /tmp, so the fixture stops at once outside the
        // sandbox.
        ASSERT_TRUE(boxwarden::test::inSandbox());
        // directory_iterator throws on a missing directory, so info must exist before handlers()
        // or params() run, even when no add has succeeded.
        fs::create_directories(kInfo);
        // The temporary stream is closed at the end of this statement, so the script is complete
        // before its mode is set. The script copies its input to its output.
        std::ofstream(kExe) << "#!/bin/sh\ncat\n";
        fs::permissions(kExe, fs::perms(0755));
    }
    // EXPECT_EQ rather than ASSERT_EQ lets a test carry on after a wrong status, so later steps
    // still report.
    RunResult run(const std::vector<std::string>& args, int expected) {
        RunResult r = runBoxwarden(args);
        EXPECT_EQ(expected, r.status) << args[0] << "\n" << show(r);
        return r;
    }
};

TEST_F(HandlerCommands, HelpGivesEachCommandsDescriptionUsageAndOptionsInOrder) {
    const std::string types = "--handler-type=(global|sender|recipient|sender-domain|recipient-domain) "
                              "[--handler-type-name=<mailname>] ";
    const std::string hooks = "--hook=(before-queue|before-local|before-remote)";
    // The usage tail shared by add and update. The other four commands end with the hook alone.
    const std::string fullTail = "--executable=<handler> --context=<context> " + hooks + " --priority=<number>";
    struct Case {
        const char* command;
        const char* description;
        std::string usageTail;
        std::vector<std::string> options;
    } cases[] = {
        {"--add-handler", "add a mail-handler", types + fullTail,
         {"handler-name", "handler-type", "handler-type-name", "executable", "context", "hook", "priority"}},
        {"--update-handler", "update a given mail-handler", types + fullTail,
         {"handler-name", "handler-type", "handler-type-name", "executable", "context", "hook", "priority"}},
        {"--remove-handler", "remove a mail-handler", types + hooks,
         {"handler-name", "handler-type", "handler-type-name", "hook"}},
        {"--enable-handler", "enable a mail-handler", types + hooks,
         {"handler-name", "handler-type", "handler-type-name", "hook"}},
        {"--disable-handler", "disable a mail-handler", types + hooks,
         {"handler-name", "handler-type", "handler-type-name", "hook"}},
        {"--check-handler", "check a mail-handler", types + hooks,
         {"handler-name", "handler-type", "handler-type-name", "hook"}},
    };
    for (const auto& c : cases) {
        RunResult r = run({c.command, "--help"}, 0);
        // The help must open with the description line and then the usage line, both built from
        // the case.
        const std::string head = std::string(c.description) + "\nUsage: " + c.command +
                                 " --handler-name=<name> " + c.usageTail + "\n";
        EXPECT_EQ(head, r.out.substr(0, head.size())) << c.command;
        std::size_t at = 0;
        for (const auto& option : c.options) {
            // The trailing blank keeps "--handler-type" from matching "--handler-type-name". Each
            // search starts one past the previous hit, so the options must appear in the listed
            // order.
            std::size_t found = r.out.find("--" + option + " ", at);
            ASSERT_NE(std::string::npos, found) << c.command << " " << option << "\n" << r.out;
            at = found + 1;
        }
        EXPECT_NE(std::string::npos, r.out.find("--handler-type-name arg")) << r.out;
        // The description ends right after "handler type name", with no "(mandatory)" mark on that
        // option.
        EXPECT_NE(std::string::npos, r.out.find("handler type name\n")) << "not mandatory\n" << r.out;
        // The hook line is matched with its exact column layout, including "(mandatory)" on its
        // continuation line.
        EXPECT_NE(std::string::npos, r.out.find("--hook arg              hook point (before-queue|before-local|before-remote) \n"
                                                "                          (mandatory)\n"))
            << r.out;
    }
}

TEST_F(HandlerCommands, MissingOptionsAreReportedAndChangeNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string firstLine;
    } cases[] = {
        // The last declared mandatory option is reported first.
        {{"--add-handler"}, "mandatory option \"--priority\" is not specified"},
        {{"--check-handler", "--handler-name=t"}, "mandatory option \"--hook\" is not specified"},
        // A key is needed for every type but global, after everything else parsed.
        {full("--add-handler", "t", "recipient", ""),
         "Fatal error: tavro::mail::postfix::boxwarden_commands::MissingMandatoryOption"
         "(mandatory option \"--handler-type-name\" is not specified)"},
        {brief("--check-handler", "t", "sender", ""),
         "Fatal error: tavro::mail::postfix::boxwarden_commands::MissingMandatoryOption"
         "(mandatory option \"--handler-type-name\" is not specified)"},
        {full("--add-handler", "t", "recipient", " , "),
         "Fatal error: tavro::mail::postfix::boxwarden_commands::MissingMandatoryOption"
         "(mandatory option \"--handler-type-name\" is not specified)"},
    };
    for (const auto& c : cases) {
        RunResult r = run(c.args, 1);
        // Only the first line of stderr is compared. Every case must also exit with status 1.
        EXPECT_EQ(c.firstLine, r.err.substr(0, r.err.find('\n'))) << show(r);
    }
    // None of the failed runs has left a handler directory behind.
    EXPECT_TRUE(handlers().empty());
}

TEST_F(HandlerCommands, AddRegistersOneEnabledHandlerPerKeyOnce) {
    // The keys mix upper case, a blank after a comma and an empty element between two commas. They
    // yield three handlers, one per real key.
    run(full("--add-handler", "spam", "recipient", "Joe@X.com, ann@x.com,,bob@x.com"), 0);
    std::set<std::string> names = handlers();
    ASSERT_EQ(3u, names.size());
    std::set<std::string> randoms, expectedEntries;
    for (const auto& name : names) {
        ASSERT_EQ(0u, name.rfind("10-spam-", 0)) << name;
        // Dropping the 8 characters of "10-spam-" leaves the random part, which must differ across
        // the three handlers.
        randoms.insert(name.substr(8));
        auto p = params(name);
        EXPECT_EQ("before-local\n", p["hook"]);
        EXPECT_EQ("ctx\n", p["context"]);
        EXPECT_EQ("recipient\n", p["handler-type"]);
        EXPECT_EQ("-> " + kExe, p["executable"]);
        // The five files are hook, context, handler-type, executable, and one named after the type
        // that holds the key.
        EXPECT_EQ(5u, p.size());
        // The key file ends in a newline, which is dropped to form the expected entry path.
        expectedEntries.insert("before-local/recipient/" + p["recipient"].substr(0, p["recipient"].size() - 1) +
                               "/" + name);
    }
    EXPECT_EQ(3u, randoms.size());
    EXPECT_EQ(std::set<std::string>({"before-local/recipient/joe@x.com/", "before-local/recipient/ann@x.com/",
                                     "before-local/recipient/bob@x.com/"}),
              [&] {
                  std::set<std::string> dirs;
                  for (const auto& e : entries()) dirs.insert(e.substr(0, e.rfind('/') + 1));
                  return dirs;
              }());
    EXPECT_EQ(expectedEntries, entries());

    auto before = snapshot();
    // The same keys, separated by a blank this time, must leave modes and contents exactly as they
    // were.
    run(full("--add-handler", "spam", "recipient", "joe@x.com ann@x.com"), 0);
    EXPECT_EQ(before, snapshot()) << "a second add registers nothing";
    run(brief("--check-handler", "spam", "recipient", "JOE@x.com"), 1);
    run(brief("--check-handler", "spam", "recipient", "carl@x.com"), 0);
}

TEST_F(HandlerCommands, ATemplateNeverStandsForAnotherHandlersTemplate) {
    run(full("--add-handler", "antispam", "recipient", "joe@x.com"), 0);
    const std::set<std::string> antispam = handlers();

    // Status 0 means "spam" is not registered, even though the handler name "10-antispam-..."
    // contains that word.
    run(brief("--check-handler", "spam", "recipient", "joe@x.com"), 0);
    run(full("--add-handler", "spam", "recipient", "joe@x.com"), 0);
    ASSERT_EQ(2u, handlers().size()) << "\"spam\" gets a handler of its own";
    run(brief("--disable-handler", "spam", "recipient", "joe@x.com"), 0);
    // Disabling "spam" leaves "antispam" registered.
    run(brief("--check-handler", "antispam", "recipient", "joe@x.com"), 1);
    run(brief("--remove-handler", "spam", "recipient", "joe@x.com"), 0);
    EXPECT_EQ(antispam, handlers());
    // The one entry left is antispam's, which was never disabled.
    EXPECT_EQ(1u, entries().size());
}

TEST_F(HandlerCommands, LifecycleOfAHandlerStepByStep) {
    // A sender-domain handler at hook before-remote with priority 30. Its key is given in mixed
    // case.
    run(full("--add-handler", "f", "sender-domain", "Example.com", "before-remote", "30"), 0);
    const std::string first = *handlers().begin();
    const std::string entryDir = "before-remote/sender-domain/example.com/";
    EXPECT_EQ(std::set<std::string>({entryDir + first}), entries());
    EXPECT_EQ("example.com\n", params(first)["sender-domain"]);
    run(brief("--check-handler", "f", "sender-domain", "example.com", "before-remote"), 1);

    run(brief("--disable-handler", "f", "sender-domain", "example.com", "before-remote"), 0);
    EXPECT_TRUE(entries().empty());
    // Disabling also removes the key directory once it is empty.
    EXPECT_FALSE(fs::exists(kRoot + "/" + entryDir));
    // check asks whether it is registered, not whether it is enabled.
    run(brief("--check-handler", "f", "sender-domain", "example.com", "before-remote"), 1);

    // An update of a disabled handler renews it and leaves it disabled.
    run(full("--update-handler", "f", "sender-domain", "example.com", "before-remote", "40", "new"), 0);
    ASSERT_EQ(1u, handlers().size());
    const std::string second = *handlers().begin();
    // An update gives the handler a new name: here priority 40 and a new random part.
    EXPECT_NE(first, second);
    EXPECT_EQ(0u, second.rfind("40-f-", 0));
    EXPECT_EQ("new\n", params(second)["context"]);
    EXPECT_TRUE(entries().empty());

    run(brief("--enable-handler", "f", "sender-domain", "example.com", "before-remote"), 0);
    EXPECT_EQ(std::set<std::string>({entryDir + second}), entries());
    run(full("--update-handler", "f", "sender-domain", "example.com", "before-remote", "40", "newer"), 0);
    const std::string third = *handlers().begin();
    // The entry follows the renamed handler, so the set holds only the third name.
    EXPECT_EQ(std::set<std::string>({entryDir + third}), entries()) << "an enabled one stays enabled";

    run(brief("--remove-handler", "f", "sender-domain", "example.com", "before-remote"), 0);
    EXPECT_TRUE(handlers().empty());
    EXPECT_TRUE(entries().empty());
    // Status 0 after removal means nothing is registered any more.
    run(brief("--check-handler", "f", "sender-domain", "example.com", "before-remote"), 0);
}

TEST_F(HandlerCommands, GlobalHandlersNeedNoKey) {
    run(full("--add-handler", "g", "global", "", "before-queue"), 0);
    const std::string name = *handlers().begin();
    // A global entry sits directly under its type directory, with no key level.
    EXPECT_EQ(std::set<std::string>({"before-queue/global/" + name}), entries());
    // operator[] inserts an empty string for a missing key, so this passes whether the file
    // "global" is empty or absent.
    EXPECT_EQ("", params(name)["global"]);
    run(brief("--check-handler", "g", "global", "", "before-queue"), 1);
    run(brief("--disable-handler", "g", "global", "", "before-queue"), 0);
    EXPECT_TRUE(entries().empty());
    // The type is matched without regard to case, so "GLOBAL" selects the same handler.
    run(brief("--enable-handler", "g", "GLOBAL", "", "before-queue"), 0);
    EXPECT_EQ(1u, entries().size());
    run(brief("--remove-handler", "g", "global", "", "before-queue"), 0);
    run(brief("--remove-handler", "g", "global", "", "before-queue"), 0) ;  // none left: still 0
    EXPECT_TRUE(handlers().empty());
}

// A key with no handler is reported and skipped. The command still exits 0.
TEST_F(HandlerCommands, MissingKeysAreLoggedAndSkipped) {
    run(full("--add-handler", "t", "recipient", "a@x.com"), 0);
    struct Case {
        std::vector<std::string> args;
    } cases[] = {
        {brief("--enable-handler", "t", "recipient", "a@x.com,zz@x.com")},
        {brief("--disable-handler", "t", "recipient", "zz@x.com")},
        {brief("--remove-handler", "t", "recipient", "zz@x.com")},
        {full("--update-handler", "t", "recipient", "zz@x.com")},
    };
    for (const auto& c : cases) {
        RunResult r = run(c.args, 0);
        const std::string line = "Handler t for recipient zz@x.com does not exist in queue before-local\n";
        // The message is the whole of stderr, and the same single line also goes to stdout.
        EXPECT_EQ(line, r.err) << show(r);
        EXPECT_EQ(line, r.out);
    }
    // The update of a missing key created no new handler.
    EXPECT_EQ(1u, handlers().size());
}

TEST_F(HandlerCommands, AllKeysActOnEveryHandlerOfTheTemplate) {
    run(full("--add-handler", "t", "recipient", "a@x.com,b@x.com", "before-local"), 0);
    run(full("--add-handler", "t", "sender", "a@x.com", "before-remote"), 0);
    run(full("--add-handler", "u", "sender", "a@x.com", "before-remote"), 0);

    // The key "all" acts on every handler of template t, whatever hook and type are given. It
    // removes three of the four entries.
    run(brief("--disable-handler", "t", "recipient", "all", "before-queue"), 0);
    ASSERT_EQ(1u, entries().size()) << "every hook, type and key";
    // find returning 0 means the one remaining entry is u's.
    EXPECT_EQ(0u, entries().begin()->find("before-remote/sender/a@x.com/10-u-"));
    // Template "all" together with key "all" reaches every handler, so all four entries come back.
    run(brief("--enable-handler", "all", "sender", "all"), 0);
    EXPECT_EQ(4u, entries().size());

    // A stray entry in info is an error of the mass operation: enable and
    // disable report it, remove does not.
    fs::create_directory(kInfo + "/stray");
    // A stray directory with no parameters makes the mass disable exit 1. The real handlers are
    // still disabled, as the next check shows.
    run(brief("--disable-handler", "all", "sender", "all"), 1);
    EXPECT_TRUE(entries().empty());
    run(brief("--remove-handler", "t", "sender", "all"), 0);
    EXPECT_EQ(std::set<std::string>({"stray"}), [] {
        std::set<std::string> left;
        for (const auto& n : handlers())
            if (n.rfind("10-u-", 0) != 0) left.insert(n);
        return left;
    }());
    run(brief("--remove-handler", "all", "sender", "all"), 0);
    // The stray directory survives a remove of everything.
    EXPECT_EQ(std::set<std::string>({"stray"}), handlers());
}

TEST_F(HandlerCommands, HostileValuesAreRefusedWithOneLineAndNoChange) {
    // One keyed and one global handler give each command something it could act on.
    run(full("--add-handler", "t", "recipient", "a@x.com"), 0);
    run(full("--add-handler", "g", "global", "", "before-queue"), 0);
    const std::string label300(300, 'a');
    // The values cover path traversal, a path separator, a bare dot entry, embedded line breaks, a
    // tab, and a 300-character label.
    const std::vector<std::string> hostile = {
        "../x", "a/b", "..", ".", "x\nrecipient", "x\n|/bin/sh -c id", "x\ty", label300 + "@x.com",
    };
    enum Field { Name, Type, Key, Hook, Priority, Context };
    const std::vector<std::string> commands = {"--add-handler", "--update-handler", "--remove-handler",
                                               "--enable-handler", "--disable-handler", "--check-handler"};
    const auto before = snapshot();
    for (const auto& command : commands) {
        const bool isFull = command == "--add-handler" || command == "--update-handler";
        for (Field field : {Name, Type, Key, Hook, Priority, Context}) {
            // Priority and context exist only for add and update.
            if ((field == Priority || field == Context) && !isFull) continue;
            for (const auto& value : hostile) {
                // A context is opaque text; only a line break or control character is refused.
                if (field == Context && value.find_first_of("\n\t") == std::string::npos) continue;
                // Every field starts out valid, so each run carries exactly one hostile value.
                std::string tmpl = "t", type = "recipient", key = "a@x.com", hook = "before-local", prio = "10",
                            context = "ctx";
                (field == Name ? tmpl : field == Type ? type : field == Key ? key : field == Hook ? hook
                                                                    : field == Priority ? prio : context) = value;
                auto args = isFull ? full(command, tmpl, type, key, hook, prio, context)
                                   : brief(command, tmpl, type, key, hook);
                // runBoxwarden is called directly because any non-zero status passes, not just one
                // set value.
                RunResult r = runBoxwarden(args);
                // The field appears by its enum index, for example 2 for Key.
                const std::string what = command + " field " + std::to_string(field) + " value " + value;
                EXPECT_NE(0, r.status) << what << "\n" << show(r);
                // Exactly one newline in stderr means the refusal is a single line.
                EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << what << "\n" << show(r);
                EXPECT_EQ(r.err, r.out) << what;
            }
        }
    }
    // The snapshot compares modes, owners, link targets and contents, so no refusal changed the
    // tree.
    EXPECT_EQ(before, snapshot());
    // kRoot + "/../x" would resolve to /opt/kvo/x, so nothing may appear there.
    EXPECT_FALSE(fs::exists("/opt/kvo/x"));
}

}  // namespace
