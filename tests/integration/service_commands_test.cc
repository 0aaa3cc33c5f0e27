// Mail service control as the panel drives it: a real Postfix master started
// and stopped through Debian's /etc/init.d/postfix in the sandbox, its smtp
// listener switched through master.cf, and a recording Courier-IMAP script.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/mariadb.h"
#include "support/sandbox_env.h"

namespace {

using namespace boxwarden::test;
namespace fs = std::filesystem;

const std::string kCourierScript = "/etc/init.d/courier-imap";
const std::string kCourierCalls = "/tmp/courier-calls";
// Holds the exit status that the recording Courier script returns. placeCourierScript falls back
// to 0 when this file is absent.
const std::string kCourierStatus = "/tmp/courier-status";
// Appended to once per run of the Postfix init script by InitRecorder, and emptied by calls().
const std::string kInitCalls = "/tmp/postfix-init-calls";
// A copy of Debian's init script. The recorder execs it, and TearDown uses it to stop a running
// master.
const std::string kRealInit = "/tmp/real-postfix-init";
const std::string kMasterCf = "/etc/postfix/master.cf";
// Receives the listener lines the commands take out of master.cf. Stopping smtp moves the exact
// Debian line here.
const std::string kDisabled = "/var/spool/postfix/tavro/master.cf.disabled";
// The smtp line as Debian's master.cf spells it. The tests look for it with its trailing newline,
// so the line must be a whole line.
const std::string kDebianSmtp = "smtp      inet  n       -       y       -       -       smtpd";

// A file that is missing or empty reads as "". calls() and the "script not run" checks rely on
// this.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary ofstream is flushed and closed at the end of its statement, before the mode is
// set. Scripts pass 0755 so they can be executed.
void writeFile(const std::string& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
    std::ofstream(path, std::ios::trunc) << text;
    fs::permissions(path, perms);
}

// Waits up to ten seconds for condition; every wait on Postfix is bounded.
bool eventually(const std::function<bool()>& condition) {
    // The condition is tested before the deadline each round, so a condition that becomes true at
    // the last poll still counts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// A Courier-IMAP init script that records how it was called and exits with
// the status held in kCourierStatus (0 when absent).
void placeCourierScript(const std::string& path = kCourierScript) {
    // Records $0 (the path the script was run by), its arguments and its working directory. The
    // tests expect that directory to be /etc/init.d. "script output" lets the tests see where the
    // command sends script output.
    writeFile(path,
              "#!/bin/sh\n"
              "echo \"$0 $* $(pwd)\" >> " + kCourierCalls + "\n"
              "echo script output\n"
              "exit $(cat " + kCourierStatus + " 2>/dev/null || echo 0)\n",
              fs::perms(0755));
}

// Records each run of the Postfix init script with its environment, then
// hands over to Debian's script.
class InitRecorder {
public:
    // The comma expression copies Debian's script to kRealInit before the override is built with
    // the script's path. skip_existing keeps an existing copy instead of failing. The recorded
    // line is the action plus the environment without PWD, SHLVL and _, so "start [LANG=C ]" means
    // LANG=C was the only variable passed.
    InitRecorder()
        : override_((fs::copy_file("/etc/init.d/postfix", kRealInit, fs::copy_options::skip_existing),
                     std::string("/etc/init.d/postfix")),
                    "echo \"$1 [$(env | grep -v -e '^PWD=' -e '^SHLVL=' -e '^_=' | tr '\\n' ' ')]\" >> " +
                        kInitCalls + "\nexec " + kRealInit + " \"$@\"") {
        // Starts from an empty record, so calls() shows only runs made through this recorder.
        fs::remove(kInitCalls);
    }
    // Reads and clears, so each check sees only the runs since the previous call. A run-free
    // command between two calls yields "".
    std::string calls() {
        const std::string text = readFile(kInitCalls);
        fs::remove(kInitCalls);
        return text;
    }

private:
    ToolOverride override_;
};

class ServiceCommands : public ::testing::Test {
protected:
    void TearDown() override {
        // Nothing may outlive the sandbox, and nothing does (its PID
        // namespace ends with it); stopping here keeps the log readable.
        if (processesNamed("master") > 0) runProgram({kRealInit, "stop"}, {{"LANG", "C"}});
    }

    // ASSERT_* in this helper only returns from the helper. The calling test continues after a
    // failure here.
    void startPostfix() {
        const RunResult r = runBoxwarden({"-l"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // One qmgr process is the sign of a running Postfix. MasterPidWithoutQmgrIsNotRunning
        // shows that a pid file alone does not count.
        ASSERT_EQ(processesNamed("qmgr"), 1);
        ASSERT_TRUE(eventually(port25Open));
    }
};

TEST_F(ServiceCommands, StatusReportsEveryComponent) {
    // With no status file the script exits 0, so all four Courier components report running.
    // Postfix has not been started, so mta reports stopped.
    placeCourierScript();
    RunResult r = runBoxwarden({"--status-service"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "mta is stopped\npop3 is running\npop3s is running\nimap is running\nimaps is running\n");
    // Only one script run happens, with "status" as the action and /etc/init.d as the working
    // directory, although four components are reported.
    EXPECT_EQ(readFile(kCourierCalls), kCourierScript + " status /etc/init.d\n") << "one query serves all four";

    // Exit status 3 makes every later Courier query report stopped.
    writeFile(kCourierStatus, "3");
    // The directory for rc_actions.log. Script output is written there only once it exists, so the
    // first run above adds nothing to it.
    fs::create_directories("/opt/kvo/tmp");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The report lists mta before imaps although imaps was named first. Both "--mail-component=x"
    // and "--mail-component x" are accepted. smtp and submission produce no line, and -e and
    // --status-smtpd print the state without a name.
    const std::vector<Case> cases{
        {{"--status-service", "--mail-component=imaps", "--mail-component", "mta"},
         "mta is stopped\nimaps is stopped\n"},
        {{"--status-service", "--mail-component=smtp", "--mail-component=submission"}, ""},
        {{"-e"}, "is stopped\n"},
        {{"--status-smtpd"}, "is stopped\n"},
    };
    for (const Case& c : cases) {
        r = runBoxwarden(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, "") << "a failed status is no failure" << c.args[0];
    }
    // Script output goes to this log, not to stdout. The two lines are the two script runs made
    // among the cases.
    EXPECT_EQ(readFile("/opt/kvo/tmp/rc_actions.log"), "script output\nscript output\n");

    // With NO_RESTART_DAEMON set, pop3 reports running without the script being run, even though
    // the status file still says 3.
    writeFile("/etc/kvo/kvo.conf", "NO_RESTART_DAEMON yes\n");
    fs::remove(kCourierCalls);
    r = runBoxwarden({"--status-service", "--mail-component=pop3"});
    EXPECT_EQ(r.out, "pop3 is running\n");
    EXPECT_FALSE(fs::exists(kCourierCalls));
}

TEST_F(ServiceCommands, MtaStopsAndStartsThroughTheInitScript) {
    InitRecorder init;
    RunResult r = runBoxwarden({"--start-service", "--mail-component=mta"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The recorder proves that the command clears the environment down to LANG=C before it runs
    // the init script.
    EXPECT_EQ(init.calls(), "start [LANG=C ]\n") << "the environment is exactly LANG=C";
    EXPECT_EQ(processesNamed("qmgr"), 1);
    EXPECT_EQ(runBoxwarden({"--status-service", "--mail-component=mta"}).out, "mta is running\n");

    EXPECT_EQ(runBoxwarden({"-l"}).status, 0);
    EXPECT_EQ(init.calls(), "") << "already running: the script is not run";

    r = runBoxwarden({"--stop-service", "--mail-component=mta"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Only the action is checked here, because the stop record also carries the environment.
    EXPECT_EQ(init.calls().substr(0, 5), "stop ");
    EXPECT_TRUE(eventually([] { return processesNamed("master") == 0; }));
    EXPECT_TRUE(eventually([] { return processesNamed("qmgr") == 0; }));
    EXPECT_EQ(runBoxwarden({"--status-smtpd"}).out, "is stopped\n");
    // A stop on a stopped Postfix still succeeds.
    EXPECT_EQ(runBoxwarden({"--stop-qmail-send"}).status, 0);
    EXPECT_EQ(init.calls(), "") << "already stopped: the script is not run";

    r = runBoxwarden({"--start-service", "--mail-component=mta"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(processesNamed("qmgr"), 1) << "qmgr is running again";
    // Kept so the restart below can be shown to produce a new master.
    const std::string masterPid = readFile("/var/spool/postfix/pid/master.pid");

    r = runBoxwarden({"--restart-service", "--mail-component=mta"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(processesNamed("qmgr"), 1);
    EXPECT_NE(readFile("/var/spool/postfix/pid/master.pid"), masterPid);
    // Both records accumulated since the read before the second start: the start and then the
    // restart.
    EXPECT_EQ(init.calls(), "start [LANG=C ]\nrestart [LANG=C ]\n");
}

TEST_F(ServiceCommands, MasterPidWithoutQmgrIsNotRunning) {
    // A pid file left behind, naming a live process that is not Postfix.
    fs::create_directories("/var/spool/postfix/pid");
    // The pid file names the test's own live process, padded with blanks. Without qmgr, status
    // says stopped, -m does not run the script, and -l starts Postfix for real.
    writeFile("/var/spool/postfix/pid/master.pid", "  " + std::to_string(getpid()) + "\n");
    InitRecorder init;
    EXPECT_EQ(runBoxwarden({"--status-service", "--mail-component=mta"}).out, "mta is stopped\n");
    EXPECT_EQ(runBoxwarden({"-m"}).status, 0);
    EXPECT_EQ(init.calls(), "");
    const RunResult r = runBoxwarden({"-l"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(init.calls(), "start [LANG=C ]\n");
    EXPECT_EQ(processesNamed("qmgr"), 1);
}

TEST_F(ServiceCommands, SmtpListenerFollowsMasterCf) {
    placeCourierScript();
    startPostfix();
    const std::string debian = readFile(kMasterCf);
    // The later checks splice this exact line, so the test stops here if Debian's file lacks it.
    ASSERT_NE(debian.find(kDebianSmtp + "\n"), std::string::npos);

    InitRecorder init;
    RunResult r = runBoxwarden({"--stop-service", "--mail-component=smtp"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(kDisabled), kDebianSmtp + "\n");
    std::string expected = debian;
    // The expected master.cf is Debian's text without the smtp line. The comparison below adds the
    // empty line the store writes back.
    expected.erase(expected.find(kDebianSmtp + "\n"), kDebianSmtp.size() + 1);
    EXPECT_EQ(readFile(kMasterCf), expected + "\n");
    // Postfix is running, so the change is followed by a reload.
    EXPECT_EQ(init.calls().substr(0, 7), "reload ");
    EXPECT_TRUE(eventually([] { return !port25Open(); })) << "Postfix no longer listens on port 25";
    // A reload restarts qmgr; Postfix itself keeps running.
    EXPECT_TRUE(eventually([] { return processesNamed("qmgr") == 1; })) << "Postfix keeps running";
    EXPECT_FALSE(fs::exists(kCourierCalls)) << "Courier is not touched";

    r = runBoxwarden({"--stop-smtpd"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // A second stop finds no smtp line to move, so master.cf is not rewritten and nothing is
    // reloaded.
    EXPECT_EQ(init.calls(), "") << "nothing changed: no reload";

    r = runBoxwarden({"--start-service", "--mail-component=smtp"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The smtp line comes back from kDisabled unchanged, appended after an empty line instead of
    // at its old place.
    EXPECT_EQ(readFile(kMasterCf), expected + "\n\n" + kDebianSmtp + "\n") << "the same text, at the end";
    EXPECT_EQ(init.calls().substr(0, 7), "reload ");
    EXPECT_TRUE(eventually(port25Open));
    ASSERT_TRUE(eventually([] { return processesNamed("qmgr") == 1; }));

    // A stopped Postfix reads master.cf when it starts: no reload asked for.
    ASSERT_EQ(runBoxwarden({"-m"}).status, 0);
    // Discards the stop record from -m, so the check below sees only the listener change.
    init.calls();
    r = runBoxwarden({"--stop-service", "--mail-component=smtp"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Each load keeps the empty element after the final newline, and each
    // store writes it back: the files gain one empty line per change.
    EXPECT_EQ(readFile(kDisabled), "\n\n" + kDebianSmtp + "\n");
    // No reload because Postfix is stopped.
    EXPECT_EQ(init.calls(), "");

    // A listener that exists nowhere is added in its standard form.
    r = runBoxwarden({"--start-smtpd"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string now = readFile(kMasterCf);
    // --start-smtpd writes the Debian smtp line and also an smtps line in the form shown, with the
    // proxy filter and TLS wrapper mode.
    EXPECT_NE(now.find("\n" + kDebianSmtp + "\n"), std::string::npos);
    EXPECT_NE(now.find("\nsmtps inet n - - - - smtpd -o smtpd_proxy_filter=127.0.0.1:10025 "
                       "-o smtpd_tls_wrappermode=yes\n"),
              std::string::npos);
}

TEST_F(ServiceCommands, SubmissionFollowsThePanelSetting) {
    PanelDatabase db;
    // This is not a fixture member, so the database is set up here and torn down at the end of the
    // test.
    db.SetUp();
    const std::string submission =
        "submission inet n - - - - smtpd -o smtpd_enforce_tls=yes -o smtpd_tls_security_level=encrypt "
        "-o smtpd_sasl_auth_enable=yes -o smtpd_client_restrictions=permit_sasl_authenticated,reject "
        "-o smtpd_sender_restrictions= -o smtpd_proxy_filter=127.0.0.1:10025";
    // REPLACE INTO keeps a single message_submission row, so each call overrides the previous
    // value.
    auto setting = [](const char* value) {
        PanelDatabase::sql(std::string("REPLACE INTO misc (param, val) VALUES ('message_submission', '") + value +
                           "');");
    };
    // enabled() requires a newline before the line so it starts a line in master.cf. disabled()
    // does not, because the line may be first in kDisabled.
    auto enabled = [&] { return readFile(kMasterCf).find("\n" + submission + "\n") != std::string::npos; };
    auto disabled = [&] { return readFile(kDisabled).find(submission + "\n") != std::string::npos; };

    setting("false");
    RunResult r = runBoxwarden({"--start-service", "--mail-component=submission"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(enabled());
    // With the setting off and no submission line present, start does nothing and kDisabled is
    // never created.
    EXPECT_FALSE(fs::exists(kDisabled)) << "nothing to disable, nothing written";

    // -a adds the submission line whatever the panel setting says. The start after it then applies
    // the setting and moves the line out.
    EXPECT_EQ(runBoxwarden({"-a"}).status, 0);
    EXPECT_TRUE(enabled());
    r = runBoxwarden({"--start-service", "--mail-component=submission"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(enabled()) << "the panel has it off: starting disables it";
    EXPECT_TRUE(disabled());

    setting("true");
    // With the setting on, restart moves the line from kDisabled back into master.cf.
    r = runBoxwarden({"--restart-service", "--mail-component=submission"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(enabled());
    EXPECT_FALSE(disabled());
    r = runBoxwarden({"--stop-service", "--mail-component=submission"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(enabled()) << "the panel has it on: stopping leaves it";

    // --disable-message-submission moves the line out regardless of the setting.
    EXPECT_EQ(runBoxwarden({"--disable-message-submission"}).status, 0);
    EXPECT_FALSE(enabled());
    EXPECT_TRUE(disabled());

    // The panel database out of reach: the command fails, master.cf stays.
    const std::string before = readFile(kMasterCf);
    {
        // The database is unreachable only within this scope, so TearDown below can reach it
        // again.
        PanelDatabaseUnreachable away;
        r = runBoxwarden({"--start-service", "--mail-component=submission"});
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(kMasterCf), before);
    db.TearDown();
}

TEST_F(ServiceCommands, CourierScriptActionsAndFailures) {
    RunResult r = runBoxwarden({"--restart-maild"});
    // A missing Courier script gives 255 from --restart-maild but 1 from --start-service.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Unable to find start/stop script for 'courier-imap'\n");
    r = runBoxwarden({"--start-service", "--mail-component=imap"});
    EXPECT_EQ(r.status, 1);

    // The script is placed only under the .sh name. The cases show the commands find it and name
    // that path in errors.
    placeCourierScript(kCourierScript + ".sh");
    struct Case {
        std::vector<std::string> args;
        const char* status;  // the script's exit status
        int expected;
        const char* call;
        const char* err;
    };
    // Short flags: -i starts and -z restarts. A failing restart through -z exits 255, while a
    // failing --reload-service exits 1. Both report the script's path and the action.
    const std::vector<Case> cases{
        {{"-i"}, "0", 0, "start", ""},
        {{"--stop-maild"}, "0", 0, "stop", ""},
        {{"-z"}, "1", 255, "restart", "Service /etc/init.d/courier-imap.sh failed to restart\n"},
        {{"--reload-service", "--mail-component=pop3s"}, "0", 0, "reload", ""},
        {{"--reload-service", "--mail-component=pop3s"}, "2", 1, "reload",
         "Service /etc/init.d/courier-imap.sh failed to reload\n"},
        {{"--stop-service", "--mail-component=imap"}, "0", 0, "stop", ""},
        {{"--restart-service", "--mail-component=imaps"}, "0", 0, "restart", ""},
    };
    for (const Case& c : cases) {
        // Each case sets the script's exit status and clears the record, so every case checks
        // exactly one run.
        writeFile(kCourierStatus, c.status);
        fs::remove(kCourierCalls);
        r = runBoxwarden(c.args);
        EXPECT_EQ(r.status, c.expected) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(readFile(kCourierCalls), kCourierScript + ".sh " + c.call + " /etc/init.d\n") << c.args[0];
    }
}

TEST_F(ServiceCommands, HelpAndOptionErrors) {
    const std::vector<std::pair<std::string, std::string>> commands{
        {"--status-service", "get service status"}, {"--reload-service", "reload a service"},
        {"--stop-service", "stop a service"},       {"--start-service", "start a service"},
        {"--restart-service", "restart a service"},
    };
    for (const auto& [command, description] : commands) {
        // The listing wraps at a fixed width, splitting "imap" into "ima" and "p". The exact
        // comparison depends on that width.
        const std::string head =
            description + "\nUsage: " + command +
            " [--mail-component={mta|smtp|smtps|submission|pop3|imap|pop3s|imaps|all}] [--mail-component=...]\n"
            "Allowed options to " + description + ":\n"
            "  --mail-component arg  mail component name (mta|smtp|smtps|submission|pop3|ima\n"
            "                        p|pop3s|imaps|all) (default all)\n"
            "  -h [ --help ]         displays this help message\n";
        RunResult r = runBoxwarden({command, "--help"});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_EQ(r.out, head + "\n") << command;

        // One unknown component among known ones fails the whole command. out holds the error text
        // followed by the help.
        r = runBoxwarden({command, "--mail-component=smtp", "--mail-component=SMTP"});
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_NE(r.err.find("unknown component SMTP"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, r.err + head + "\n") << command;

        r = runBoxwarden({command, "--domain-name=a.test"});
        EXPECT_EQ(r.status, 1) << command;
        // With an option that does not belong to the command, out starts with as many characters
        // as err. Skipping them leaves the help.
        EXPECT_EQ(r.out.substr(r.err.size()), head + "\n") << command;
    }
    // Neither help nor a refused option wrote anything into kDisabled.
    EXPECT_FALSE(fs::exists(kDisabled));
}

}  // namespace
