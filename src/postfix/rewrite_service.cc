#include "postfix/rewrite_service.h"

#include <signal.h>
#include <sys/wait.h>

#include <exception>

#include "postfix/postfix_tools.h"
#include "process/pipe.h"
#include "util/proctable.h"

namespace tavro::mail::postfix {

namespace {

// postconf's answer for one parameter, or "" when it fails.
std::string postconfValue(const char* parameter) {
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
    return out;
}

}  // namespace

std::vector<std::string> trivialRewritePaths() {
    std::vector<std::string> paths;
    const std::string directory = postconfValue("daemon_directory");
    // Only an absolute directory on one line can be the daemon's home.
    if (!directory.empty() && directory[0] == '/' && directory.find('\n') == std::string::npos) {
        const std::string path = directory + "/" + kTrivialRewriteName;
        if (path != kTrivialRewritePath) paths.push_back(path);
    }
    paths.push_back(kTrivialRewritePath);
    return paths;
}

void signalRewriteService() {
    for (const std::string& path : trivialRewritePaths()) {
        // Not running there (or the process table unreadable): the next path.
        const pid_t pid = findProcessByPath(path.c_str());
        if (pid == 0 || (pid >= 1 && ::kill(pid, SIGINT) == 0)) break;
    }
}

}  // namespace tavro::mail::postfix
