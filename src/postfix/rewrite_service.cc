/*
 * Finds the running Postfix master and sends it SIGHUP. One postconf run gives queue_directory and
 * daemon_directory, and the pid file under the first is read. The pid is accepted only when /proc
 * shows it running the master binary under the second. Any failure along the way yields pid 0,
 * which reloadRewriteService treats as Postfix not running.
 */
#include "postfix/rewrite_service.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "postfix/postfix_tools.h"
#include "process/pipe.h"

namespace tavro::mail::postfix {

namespace {

// Postfix's queue_directory and daemon_directory in one postconf run; false
// when it fails or either is not one absolute path.
bool postfixDirectories(std::string& queue_r, std::string& daemons_r) {
    std::string out;
    std::string errors;
    try {
        // With -h, postconf prints bare values, one line each, in the order the parameters are
        // named; the two getline calls below rely on that order.
        process::Pipe pipe(process::ProcessParameters(kPostconfPath, "-h", "queue_directory", "daemon_directory"));
        pipe.stdinChannel = process::InputChannel(process::FD_DEVNULL);
        pipe.stdoutChannel = process::OutputChannel(process::FD_PIPE, process::makeStringReceiver(out));
        pipe.stderrChannel = process::OutputChannel(process::FD_PIPE, process::makeStringReceiver(errors));
        const int status = pipe.run();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    } catch (const std::exception&) {
        return false;
    }
    std::istringstream lines(out);
    if (!std::getline(lines, queue_r) || !std::getline(lines, daemons_r)) return false;
    for (std::string* dir : {&queue_r, &daemons_r}) {
        while (!dir->empty() && dir->back() == ' ') dir->pop_back();
        if (dir->empty() || (*dir)[0] != '/') return false;
    }
    return true;
}

std::string executableOf(pid_t pid) {
    std::string target(4096, '\0');
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink adds no terminator and returns -1 on failure. The resize keeps only the bytes read,
    // so an unreadable link gives an empty string, which never equals a path starting with '/'.
    const ssize_t n = ::readlink(link.c_str(), &target[0], target.size());
    target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return target;
}

}  // namespace

pid_t runningMaster() {
    std::string queue, daemons;
    if (!postfixDirectories(queue, daemons)) return 0;
    std::ifstream file(queue + "/" + kMasterPidFile);
    long pid = 0;
    // A stale or planted pid file names some other process: left alone.
    if (!(file >> pid) || pid <= 1 || executableOf(static_cast<pid_t>(pid)) != daemons + "/" + kMasterName) return 0;
    return static_cast<pid_t>(pid);
}

void reloadRewriteService() {
    const pid_t master = runningMaster();
    if (master > 0) ::kill(master, SIGHUP);
}

}  // namespace tavro::mail::postfix
