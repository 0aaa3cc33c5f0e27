// Maildir++ usage of a 100,000-message Maildir, timed side by side with
// `du -sb` on the same tree: once with ",S=" sizes in the message names (no
// stat needed) and once without. Run inside scripts/sandbox.sh, which gives
// a private mail names directory.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "storage/maildirsize.h"

extern char** environ;

namespace {

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 100000;
constexpr int kRounds = 7;

// Where the messages go: most in cur, some new, the rest in a folder.
const char* folderOf(int i) {
    int r = i % 10;
    if (r < 6) return "cur";
    if (r < 7) return "new";
    return ".Sent/cur";
}

// Builds the tree with sparse messages (sizes without using memory) and
// returns the total of the message sizes.
long long buildMaildir(const std::string& maildir, bool sizeInName) {
    for (const char* d : {"tmp", "new", "cur", ".Sent/tmp", ".Sent/new", ".Sent/cur"})
        fs::create_directories(maildir + "/" + d);
    std::mt19937 rng(42);
    std::uniform_int_distribution<long> size(500, 200000);
    long long total = 0;
    char name[256];
    for (int i = 0; i < kMessages; ++i) {
        long s = size(rng);
        total += s;
        // Names as deliverquota gives them; cur adds the IMAP flags.
        const char* folder = folderOf(i);
        const char* flags = std::strcmp(folder, "new") == 0 ? "" : ":2,S";
        if (sizeInName)
            std::snprintf(name, sizeof name, "%s/%s/1700000000.M%dP1234.mail.example,S=%ld%s", maildir.c_str(),
                          folder, i, s, flags);
        else
            std::snprintf(name, sizeof name, "%s/%s/1700000000.M%dP1234.mail.example%s", maildir.c_str(),
                          folder, i, flags);
        int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, s) != 0) {
            std::perror(name);
            std::exit(1);
        }
        ::close(fd);
    }
    return total;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Wall time and processor time (user + system) of one measured run. On a
// machine shared with other work the processor time is the steadier figure.
struct Sample {
    double wall;
    double cpu;
};

double cpuMs(const struct rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

Sample timeUsage(const std::string& maildir, long long expected) {
    long long bytes = 0;
    unsigned long long messages = 0;
    struct rusage before, after;
    ::getrusage(RUSAGE_SELF, &before);
    auto start = Clock::now();
    int ok = get_maildirpp_usage(maildir.c_str(), &bytes, &messages);
    auto took = Clock::now() - start;
    ::getrusage(RUSAGE_SELF, &after);
    if (!ok || bytes != expected || messages != static_cast<unsigned long long>(kMessages)) {
        std::fprintf(stderr, "wrong usage: %lld bytes, %llu messages\n", bytes, messages);
        std::exit(1);
    }
    return {ms(took), cpuMs(after) - cpuMs(before)};
}

Sample timeDu(const std::string& maildir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string dir = maildir;
    char du[] = "/usr/bin/du";
    char sb[] = "-sb";
    char* argv[] = {du, sb, &dir[0], nullptr};
    auto start = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, du, &actions, nullptr, argv, environ) != 0) {
        std::perror("du");
        std::exit(1);
    }
    int status;
    struct rusage usage;
    while (::wait4(pid, &status, 0, &usage) < 0) {
    }
    auto took = Clock::now() - start;
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "du failed\n");
        std::exit(1);
    }
    return {ms(took), cpuMs(usage)};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    if (!std::getenv("BOXWARDEN_IN_SANDBOX")) {
        std::fprintf(stderr, "run me inside scripts/sandbox.sh\n");
        return 2;
    }
    const std::string base = "/var/qmail/mailnames/bench.example";
    std::printf("Maildir++ usage of %d messages vs du -sb, median of %d interleaved rounds\n", kMessages,
                kRounds);
    std::printf("%-12s %-5s %10s %10s %7s %7s\n", "names", "time", "usage ms", "du -sb ms", "ratio", "target");
    bool allMet = true;
    for (bool sized : {true, false}) {
        std::string maildir = base + (sized ? "/sized" : "/plain") + "/Maildir";
        long long total = buildMaildir(maildir, sized);
        timeUsage(maildir, total);  // one warm-up each, so neither pays for a cold cache
        timeDu(maildir);
        std::vector<double> oursWall, oursCpu, duWall, duCpu;
        for (int r = 0; r < kRounds; ++r) {
            Sample a = timeUsage(maildir, total);
            Sample b = timeDu(maildir);
            oursWall.push_back(a.wall);
            oursCpu.push_back(a.cpu);
            duWall.push_back(b.wall);
            duCpu.push_back(b.cpu);
        }
        double target = sized ? 0.5 : 1.1;
        for (bool wall : {true, false}) {
            double a = median(wall ? oursWall : oursCpu), b = median(wall ? duWall : duCpu), ratio = a / b;
            allMet = allMet && ratio <= target;
            std::printf("%-12s %-5s %10.1f %10.1f %7.2f %4s%.1f\n", sized ? "with ,S=" : "without ,S=",
                        wall ? "wall" : "cpu", a, b, ratio, "<=", target);
        }
        fs::remove_all(base);
    }
    std::printf("%s\n", allMet ? "all targets met" : "TARGET MISSED");
    return allMet ? 0 : 1;
}
