/*
 * Runs a service's init script in a forked child and waits for it. restart_daemon maps a service
 * name to rcd_ctrl, and courier-imap is the only name known here. rcd_ctrl looks for the script
 * under /etc/init.d in three spellings. rc_script_gen checks that the script is a regular file,
 * then forks. In the child, runScript starts a new session with stdin and stdout sent to
 * rc_actions.log under the product root. The result is 0 when the script exits with 0 and -1
 * otherwise, with problems reported through messlog_plain.
 */
#include "util/rc_script.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/kvo_conf.h"
#include "util/kvo_settings.h"
#include "util/log.h"

namespace {

const char* const kInitDir = "/etc/init.d";
const char* const kCourierImap = "courier-imap";

std::string rcActionsLog() {
    const char* root = kvoConfGetDefaultByIndex(PRODUCT_ROOT_D);
    // A null root gives "/tmp/rc_actions.log".
    return std::string(root ? root : "") + "/tmp/rc_actions.log";
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The child's side: never returns. Messages go out before _exit, so nothing
// the parent had buffered is flushed twice.
[[noreturn]] void runScript(const char* script, const char* name, const char* action, const std::string& log) {
    std::string directory(script);
    const size_t slash = directory.rfind('/');
    // The script's directory: "/etc/init.d/foo" gives "/etc/init.d", "foo" gives "." and "/foo"
    // gives "/".
    directory = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
    if (::chdir(directory.c_str()) != 0) {
        messlog_plain(0, "Unable to change directory to %s: %s\n", directory.c_str(), std::strerror(errno));
        std::fflush(nullptr);
        ::_exit(1);
    }
    if (::setsid() < 0) {
        std::perror("setsid() failed");
        ::_exit(3);
    }
    // Closes every descriptor above stderr inherited from the parent, so the script holds none of
    // the parent's files open.
    for (int fd = static_cast<int>(::sysconf(_SC_OPEN_MAX)) - 1; fd > 2; --fd) ::close(fd);
    // The script's chatter belongs in the log, not in the panel's reply;
    // without the log (its directory missing) it goes nowhere. A symbolic
    // link in the log's place is not followed: root would append through it.
    int out = ::open(log.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (out < 0) out = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // dup2 copies lack close-on-exec, so 0 and 1 survive execvp while out itself closes.
    // Descriptor 2 stays as inherited; if both opens fail, 0 and 1 do too.
    if (out >= 0) {
        ::dup2(out, 0);
        ::dup2(out, 1);
    }
    // argv[0] is the given name, which may differ from the script path that execvp runs.
    char* const argv[] = {const_cast<char*>(name), const_cast<char*>(action), nullptr};
    ::execvp(script, argv);
    ::_exit(errno);
}

}  // namespace

int restart_daemon(const char* service, const char* action) {
    ::setenv("QUIET", "yes", 1);
    // With this setting present, the call does nothing and reports success.
    if (kvoConfGet(kNoRestartDaemonSetting)) return 0;
    if (!service || !*service) {
        messlog_plain(0, "Unknown service\n");
        return -1;
    }
    if (::strcasecmp(service, kCourierImap) == 0) return rcd_ctrl(kCourierImap, action);
    // The web server and servlet container controllers of the panel's
    // library are not part of this program.
    messlog_plain(0, "Unknown service\n");
    return -1;
}

int rcd_ctrl(const char* service, const char* action) {
    const std::string base = std::string(kInitDir) + "/" + service;
    // Tries "/etc/init.d/<service>", then the same with ".sh", then "/etc/init.d<service>" with no
    // slash; the first existing one is run.
    for (const std::string& script : {base, base + ".sh", std::string(kInitDir) + service}) {
        if (exists(script)) return rc_script(script.c_str(), action);
    }
    messlog_plain(0, "Unable to find start/stop script for '%s'\n", service);
    return -1;
}

int rc_script(const char* script, const char* action) { return rc_script_gen(script, script, action, 1); }

int rc_script_gen(const char* script, const char* name, const char* action, int report) {
    // "graceful" reaches the script as "reload"; any other action passes unchanged.
    const char* verb = std::strcmp(action, "graceful") == 0 ? "reload" : action;
    struct stat st {};
    if (::stat(script, &st) != 0) {
        if (errno == ENOENT) messlog_plain(1, "No such file '%s': %s", script, std::strerror(errno));
        messlog_plain(1, "Error during access to '%s': %s", script, std::strerror(errno));
    }
    // Status 1 makes messlog2 hand the report to tavro::diag::fatal.
    if (!S_ISREG(st.st_mode)) messlog_plain(1, "Not a regular file: '%s'", script);

    const std::string log = rcActionsLog();
    // Flushing all stdio buffers before fork keeps buffered output from being written by both
    // processes.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        messlog_plain(0, "fork: %s for %s: %s\n", verb, name, std::strerror(errno));
        return -1;
    }
    if (pid == 0) runScript(script, name, verb, log);

    int status = 0;
    // WUNTRACED also returns for a stopped child, handled below; EINTR is retried.
    while (::waitpid(pid, &status, WUNTRACED) < 0) {
        if (errno == EINTR) continue;
        messlog_plain(0, "Error occured during %s service %s: %s\n", verb, name, std::strerror(errno));
        return -1;
    }
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return 0;
        // A nonzero exit from "status" only means stopped and is not reported; report 0 silences
        // the other verbs too, and rc_script passes 1.
        if (std::strcmp(verb, "status") != 0 && report) messlog_plain(0, "Service %s failed to %s\n", name, verb);
        return -1;
    }
    if (WIFSIGNALED(status)) {
        messlog_plain(0, "Unable to %s service %s: daemon killed by signal %i\n", verb, name, WTERMSIG(status));
    } else {
        messlog_plain(0, "Unable to %s service %s: daemon stopped by signal %i\n", verb, name, WSTOPSIG(status));
    }
    return -1;
}

void print_status(int result) {
    // 0 is read as running, matching the return value of rc_script.
    std::fputs(result == 0 ? "is running\n" : "is stopped\n", stdout);
    std::fflush(stdout);
}
