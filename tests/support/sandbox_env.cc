#include "support/sandbox_env.h"

#include <dirent.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace boxwarden::test {

namespace {

// Postfix's tools wait up to two seconds for a main.cf changed within the
// last second or two to settle before they read it. Inside the sandbox no one
// else edits it, so after each program a fresh main.cf is dated back a minute
// (keeping the nanoseconds, so a later change still shows in its time) and
// the next postconf reads at once.
void settleMainCf() {
    if (!inSandbox()) return;
    struct stat st;
    if (stat("/etc/postfix/main.cf", &st) != 0) return;
    const time_t now = time(nullptr);
    if (st.st_mtim.tv_sec < now - 2) return;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec -= 60;
    utimensat(AT_FDCWD, "/etc/postfix/main.cf", times, 0);
}

}  // namespace

RunResult runProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     const std::string& input) {
    // A program that exits without reading all its input must not take the
    // test down with SIGPIPE: the write below sees EPIPE instead.
    static const bool ignoringSigpipe = (signal(SIGPIPE, SIG_IGN), true);
    (void)ignoringSigpipe;
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        signal(SIGPIPE, SIG_DFL);  // the program runs as it would anywhere else
        for (const auto& [name, value] : env) {
            if (value == kUnset)
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Feed stdin and read both outputs without risking a full-pipe deadlock.
    RunResult r;
    size_t written = 0;
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen || in[1] >= 0) {
        pollfd fds[3];
        int n = 0;
        if (outOpen) fds[n++] = {out[0], POLLIN, 0};
        if (errOpen) fds[n++] = {err[0], POLLIN, 0};
        if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in[1]) {
                ssize_t w = write(in[1], input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if (w < 0 || written == input.size()) {
                    close(in[1]);
                    in[1] = -1;
                }
                continue;
            }
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            std::string& into = fds[i].fd == out[0] ? r.out : r.err;
            if (got > 0) {
                into.append(buf, static_cast<size_t>(got));
            } else {
                (fds[i].fd == out[0] ? outOpen : errOpen) = false;
            }
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    settleMainCf();
    return r;
}

RunResult runBoxwarden(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> full{BOXWARDEN_BIN};
    full.insert(full.end(), args.begin(), args.end());
    return runProgram(full, env);
}

bool inSandbox() {
    const char* v = getenv("BOXWARDEN_IN_SANDBOX");
    return v && std::strcmp(v, "1") == 0;
}

ToolOverride::ToolOverride(const std::string& tool, const std::string& scriptBody) : tool_(tool) {
    if (!inSandbox()) throw std::logic_error("ToolOverride outside the sandbox");
    char tmpl[] = "/tmp/bw-wrapper-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp");
    script_ = tmpl;
    std::string text = "#!/bin/sh\n" + scriptBody + "\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        close(fd);
        throw std::runtime_error("write wrapper");
    }
    fchmod(fd, 0755);
    close(fd);
    if (mount(script_.c_str(), tool_.c_str(), nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error("bind mount over " + tool_ + ": " + std::strerror(errno));
}

namespace {

struct ProcessEntry {
    std::string pid, ppid, state, name;
};

// /proc/PID/stat: "pid (name) state ppid ..."; the name may hold blanks or
// parentheses, so it ends at the last ')'.
std::vector<ProcessEntry> processes() {
    std::vector<ProcessEntry> found;
    DIR* dir = opendir("/proc");
    if (!dir) return found;
    while (const dirent* entry = readdir(dir)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // Read with read(2): a process that exits between the open and the
        // read makes it fail with ESRCH, which libstdc++'s filebuf throws.
        std::string stat;
        const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buffer[1024];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        if (got <= 0) continue;
        stat.assign(buffer, static_cast<size_t>(got));
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream rest(stat.substr(close + 1));
        ProcessEntry e{pid, "", "", stat.substr(open + 1, close - open - 1)};
        rest >> e.state >> e.ppid;
        found.push_back(e);
    }
    closedir(dir);
    return found;
}

}  // namespace

int processesNamed(const std::string& name) {
    int count = 0;
    for (const auto& e : processes()) count += e.name == name && e.state != "Z" && e.state != "X";
    return count;
}

bool port25Open() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(25);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

std::string processList() {
    std::string list;
    for (const auto& e : processes()) list += e.pid + " " + e.ppid + " " + e.state + " " + e.name + "\n";
    return list;
}

ToolOverride::~ToolOverride() {
    umount2(tool_.c_str(), MNT_DETACH);
    unlink(script_.c_str());
}

}  // namespace boxwarden::test
