#include "postfix/rewrite_service.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <string>

#include "postfix/postfix_tools.h"
#include "process/pipe.h"

namespace tavro::mail::postfix {

namespace {

// postconf's answer for one parameter, or "" when it fails or the value is
// not one absolute path on one line.
std::string postconfDirectory(const char* parameter) {
    std::string out;
    std::string errors;
    try {
        process::Pipe pipe(process::ProcessParameters(kPostconfPath, "-h", parameter));
        pipe.stdinChannel = process::InputChannel(process::FD_DEVNULL);
        pipe.stdoutChannel = process::OutputChannel(process::FD_PIPE, process::makeStringReceiver(out));
        pipe.stderrChannel = process::OutputChannel(process::FD_PIPE, process::makeStringReceiver(errors));
        const int status = pipe.run();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string();
    } catch (const std::exception&) {
        return std::string();
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (out.empty() || out[0] != '/' || out.find('\n') != std::string::npos) return std::string();
    return out;
}

std::string executableOf(pid_t pid) {
    std::string target(4096, '\0');
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), &target[0], target.size());
    target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return target;
}

}  // namespace

pid_t runningMaster() {
    const std::string queue = postconfDirectory("queue_directory");
    const std::string daemons = postconfDirectory("daemon_directory");
    if (queue.empty() || daemons.empty()) return 0;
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
