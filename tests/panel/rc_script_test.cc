// Service scripts run the way the Courier-IMAP control runs them: scripts
// written by the test record their arguments, directory, session and
// environment, and end in every way a script can.
#include "panel/rc_script.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_capture.h"

namespace fs = std::filesystem;
using boxwarden::test::RunResult;
using boxwarden::test::runInChild;

namespace {

// kScript is overwritten by each test with a new body; kCalls collects the lines scripts append,
// so tests remove it before each fresh check; kLog is where the expectations read the script's
// standard output back.
const std::string kScript = "/etc/init.d/demo";
const std::string kCalls = "/tmp/demo-calls";
const std::string kLog = "/opt/kvo/tmp/rc_actions.log";

// A file that cannot be opened gives an empty string rather than an exception, because the copy
// from a closed buffer inserts nothing and only sets failbit on the string stream.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates any earlier body, so each case's script stands alone. The temporary stream closes at
// the end of the statement, before mode 0755 makes the script runnable directly through its
// shebang line.
void placeScript(const std::string& path, const std::string& body) {
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms(0755));
}

// The report flag gates only the warning text: the case with report 0 still returns -1 but prints
// nothing. A failed "status" action prints no warning even with report set.
TEST(RcScript, ExitStatusesAndWarnings) {
    struct Case {
        const char* body;
        const char* action;
        int report;
        int expected;
        const char* warning;
    };
    const std::vector<Case> cases{
        {"exit 0", "start", 1, 0, ""},
        {"exit 4", "start", 1, -1, "Service demo-name failed to start\n"},
        {"exit 4", "start", 0, -1, ""},
        {"exit 3", "status", 1, -1, ""},
        {"exit 1", "graceful", 1, -1, "Service demo-name failed to reload\n"},
        {"kill -TERM $$", "stop", 1, -1, "Unable to stop service demo-name: daemon killed by signal 15\n"},
        {"kill -STOP $$", "stop", 1, -1, "Unable to stop service demo-name: daemon stopped by signal 19\n"},
    };
    for (const Case& c : cases) {
        placeScript(kScript, c.body);
        // The call runs in a separate process so that its exit status and both output streams are
        // captured; the lambda's return value becomes that status.
        const RunResult r = runInChild([&] { return rc_script_gen(kScript.c_str(), "demo-name", c.action, c.report); });
        // Read as signed char so that a child exit value of 255 compares equal to the expected -1.
        EXPECT_EQ(static_cast<signed char>(r.status), c.expected) << c.body;
        EXPECT_EQ(r.err, c.warning) << c.body;
        EXPECT_EQ(r.out, c.warning) << "warnings show on both streams";
    }
}

// The script records $0, $1, its directory and QUIET. Field 6 of /proc/$$/stat is the session id,
// so "session" means the script leads its own session. "inherited" would mean descriptor 50
// reached it.
TEST(RcScript, HowTheScriptRuns) {
    fs::create_directories("/opt/kvo/tmp");
    // Argument 0 and 1, directory, session leadership, QUIET, and where the
    // standard streams go.
    placeScript(kScript,
                "echo \"$0|$1|$(pwd)|$QUIET\" >> " + kCalls + "\n"
                "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo session >> " + kCalls + "\n"
                "[ -e /proc/$$/fd/50 ] && echo inherited >> " + kCalls + "\n"
                "echo to the log\necho to stderr >&2\nread line || echo nothing to read");
    // Set to "no" here, and recorded as "no" below, so rc_script passes QUIET through, while
    // restart_daemon later gives "yes".
    setenv("QUIET", "no", 1);
    // Descriptor 50 is opened in the child just before the call; its absence from kCalls shows the
    // script does not inherit it.
    const RunResult r = runInChild([] {
        ::dup2(::open("/dev/null", O_RDONLY), 50);  // a descriptor of the caller's
        return rc_script(kScript.c_str(), "graceful");
    });
    EXPECT_EQ(r.status, 0);
    // "graceful" reaches the script as "reload", $0 is the full path, and the working directory is
    // /etc/init.d.
    EXPECT_EQ(readFile(kCalls), kScript + "|reload|/etc/init.d|no\nsession\n");
    // Standard output goes to kLog. The read on standard input fails at once, so its fallback line
    // is logged too. Standard error stays with the caller, and the caller's standard output gets
    // nothing.
    EXPECT_EQ(readFile(kLog), "to the log\nnothing to read\n");
    EXPECT_EQ(r.err, "to stderr\n");
    EXPECT_EQ(r.out, "");

    // restart_daemon finds the script of a service by its name and says QUIET.
    fs::remove(kCalls);
    // The service name given below differs in case from this lowercase file name; the recorded
    // call shows the lookup still reaches this script with QUIET set to yes.
    placeScript("/etc/init.d/courier-imap", "echo \"$0|$1|$(pwd)|$QUIET\" >> " + kCalls);
    EXPECT_EQ(restart_daemon("Courier-IMAP", "stop"), 0);
    EXPECT_EQ(readFile(kCalls), "/etc/init.d/courier-imap|stop|/etc/init.d|yes\n");
    // A link in the log's place is not written through; without the log's
    // directory the script's output goes nowhere.
    fs::remove(kLog);
    // With kLog replaced by a symlink, the script's "output" must not land in the link's target;
    // the file keeping its text proves it.
    std::ofstream("/tmp/victim") << "kept\n";
    fs::create_symlink("/tmp/victim", kLog);
    placeScript("/etc/init.d/courier-imap", "echo output");
    EXPECT_EQ(restart_daemon("courier-imap", "start"), 0);
    EXPECT_EQ(readFile("/tmp/victim"), "kept\n");
    // Without the log's directory the action still succeeds.
    fs::remove_all("/opt/kvo/tmp");
    EXPECT_EQ(restart_daemon("courier-imap", "start"), 0);
}

// Each form is placed alone and then removed: plain name, with ".sh", and with no slash after the
// directory. So success means rcd_ctrl finds that form by itself.
TEST(RcScript, FindingTheScript) {
    const std::vector<std::pair<std::string, std::string>> forms{
        {"/etc/init.d/svc", "/etc/init.d/svc"},
        {"/etc/init.d/svc.sh", "/etc/init.d/svc.sh"},
        {"/etc/init.dsvc", "/etc/init.dsvc"},
    };
    for (const auto& [path, expected] : forms) {
        fs::remove(kCalls);
        placeScript(path, "echo \"$0 $1\" >> " + kCalls);
        EXPECT_EQ(rcd_ctrl("svc", "start"), 0) << path;
        EXPECT_EQ(readFile(kCalls), expected + " start\n");
        fs::remove(path);
    }
    // With every form removed rcd_ctrl returns -1; it is negated so the child exits with 1.
    const RunResult r = runInChild([] { return -rcd_ctrl("svc", "start"); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Unable to find start/stop script for 'svc'\n");
}

TEST(RcScript, RefusalsAndSwitches) {
    struct Case {
        const char* what;
        std::function<int()> body;
        int status;
        const char* err;
    };
    fs::create_directories("/tmp/a-dir");
    const std::vector<Case> cases{
        {"missing script", [] { return rc_script("/tmp/none", "start"); }, 1,
         "No such file '/tmp/none': No such file or directory\n"},
        {"not a regular file", [] { return rc_script("/tmp/a-dir", "start"); }, 1, "Not a regular file: '/tmp/a-dir'\n"},
        {"no service name", [] { return -restart_daemon("", "start"); }, 1, "Unknown service\n"},
        {"a service this program does not drive", [] { return -restart_daemon("httpd", "start"); }, 1,
         "Unknown service\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = runInChild(c.body);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
    // NO_RESTART_DAEMON makes every action succeed without running anything.
    std::ofstream("/etc/kvo/kvo.conf") << "NO_RESTART_DAEMON 1\n";
    EXPECT_EQ(restart_daemon("courier-imap", "start"), 0);
    EXPECT_EQ(restart_daemon("", "start"), 0);
}

}  // namespace
