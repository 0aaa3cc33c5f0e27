#include "panel/rc_script.h"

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

#include "panel/kvo_settings.h"
#include "process/launch.h"
#include "util/errors.h"
#include "util/unique_fd.h"
#include "util/log.h"

namespace {

const char* const kInitDir = "/etc/init.d";
const char* const kCourierImap = "courier-imap";

std::string rcActionsLog() {
    const char* root = kvoConfGetDefaultByIndex(PRODUCT_ROOT_D);
    return std::string(root ? root : "") + "/tmp/rc_actions.log";
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string scriptDirectory(const char* script) {
    std::string directory(script);
    const size_t slash = directory.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
}

// The script's chatter belongs in the log, not in the panel's reply; without
// the log (its directory missing) it goes nowhere. A symbolic link in the
// log's place is not followed: root would append through it.
tavro::UniqueFd openLog(const std::string& log) {
    int fd = ::open(log.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    return tavro::UniqueFd(fd);
}

// Starts the script in its own directory and session; returns its wait
// status (stopped counts), or -1 after the warning when it could not start.
// A start that failed in the child reads as the exit the script would have
// had, so the caller's report stays the same.
int runScript(const char* script, const char* name, const char* verb) {
    const std::string directory = scriptDirectory(script);
    const tavro::UniqueFd log = openLog(rcActionsLog());
    const int logFd = log.get() < 0 ? tavro::process::FD_DEVNULL : log.get();
    const char* const argv[] = {name, verb, nullptr};
    std::fflush(nullptr);
    try {
        tavro::process::ProcessLaunch child(argv, script, directory.c_str(), nullptr, true, true, true,
                                            tavro::process::PreExecHook(), logFd, logFd,
                                            tavro::process::FD_INHERIT);
        try {
            child.waitExec();
        } catch (const tavro::SystemError& e) {
            if (e.message() == "cwd chdir")
                messlog_plain(0, "Unable to change directory to %s: %s\n", directory.c_str(), std::strerror(e.code()));
            else if (e.message() == "setsid")
                std::fprintf(stderr, "setsid() failed: %s\n", std::strerror(e.code()));
            child.waitExit();
            return 1 << 8;
        }
        return child.waitExit(WUNTRACED);
    } catch (const tavro::SystemError& e) {
        if (e.message() == tavro::process::kWaitExitFailure)
            messlog_plain(0, "Error occured during %s service %s: %s\n", verb, name, std::strerror(e.code()));
        else
            messlog_plain(0, "%s: %s for %s: %s\n", e.message().c_str(), verb, name, std::strerror(e.code()));
        return -1;
    }
}

}  // namespace

int restart_daemon(const char* service, const char* action) {
    ::setenv("QUIET", "yes", 1);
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
    for (const std::string& script : {base, base + ".sh", std::string(kInitDir) + service}) {
        if (exists(script)) return rc_script(script.c_str(), action);
    }
    messlog_plain(0, "Unable to find start/stop script for '%s'\n", service);
    return -1;
}

int rc_script(const char* script, const char* action) { return rc_script_gen(script, script, action, 1); }

int rc_script_gen(const char* script, const char* name, const char* action, int report) {
    const char* verb = std::strcmp(action, "graceful") == 0 ? "reload" : action;
    struct stat st {};
    if (::stat(script, &st) != 0) {
        if (errno == ENOENT) messlog_plain(1, "No such file '%s': %s", script, std::strerror(errno));
        messlog_plain(1, "Error during access to '%s': %s", script, std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) messlog_plain(1, "Not a regular file: '%s'", script);

    const int status = runScript(script, name, verb);
    if (status == -1) return -1;
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return 0;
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
    std::fputs(result == 0 ? "is running\n" : "is stopped\n", stdout);
    std::fflush(stdout);
}
