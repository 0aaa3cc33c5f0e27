#include "deliver/local_delivery.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <ctime>
#include <vector>

#include "deliver/instructions.h"
#include "deliver/maildir_delivery.h"
#include "postfix/validators.h"
#include "storage/dotqmail.h"
#include "storage/maildir_manager.h"
#include "panel/kvo_settings.h"
#include "util/names.h"
#include "util/strings.h"
#include "util/unique_fd.h"

namespace boxwarden::deliver {

namespace {

using tavro::retryEintr;
using tavro::UniqueFd;
namespace validators = tavro::mail::postfix::mailname_validators;

Outcome temporary(const std::string& code, const std::string& reason) { return {EX_TEMPFAIL, code + " " + reason}; }
Outcome permanent(const std::string& code, const std::string& reason) { return {EX_UNAVAILABLE, code + " " + reason}; }

// The message once, in memory-backed storage every step reads from the
// start: Return-Path and Delivered-To lines, then the message as received.
struct Spool {
    UniqueFd fd;
    off_t size = 0;           // everything
    off_t messageStart = 0;   // where the message as received begins
    off_t deliveredToAt = 0;  // where the Delivered-To line begins
};

bool spoolMessage(int in, const std::string& rpline, const std::string& dtline, Spool& spool) {
    spool.fd.reset(::memfd_create("message", MFD_CLOEXEC));
    if (!spool.fd) return false;
    const std::string head = rpline + dtline;
    if (!writeAll(spool.fd.get(), head.data(), head.size())) return false;
    spool.deliveredToAt = static_cast<off_t>(rpline.size());
    spool.messageStart = static_cast<off_t>(head.size());
    static char buffer[64 * 1024];
    off_t total = spool.messageStart;
    for (;;) {
        const ssize_t n = retryEintr([&] { return ::read(in, buffer, sizeof buffer); });
        if (n < 0) return false;
        if (n == 0) break;
        if (!writeAll(spool.fd.get(), buffer, static_cast<std::size_t>(n))) return false;
        total += n;
    }
    spool.size = total;
    return true;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Whether the message's header (up to the first empty line) has a
// "Delivered-To:" line for recipient.
bool alreadyDelivered(const Spool& spool, const std::string& recipient) {
    static const std::string kField = "delivered-to:";
    std::string line;
    bool longLine = false;  // only the start of a line matters
    char buffer[4096];
    for (off_t at = spool.messageStart; at < spool.size;) {
        const ssize_t n = retryEintr([&] { return ::pread(spool.fd.get(), buffer, sizeof buffer, at); });
        if (n <= 0) return false;
        at += n;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c != '\n') {
                if (line.size() < 1024) line += c;
                else longLine = true;
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() && !longLine) return false;  // end of the header
            if (line.size() > kField.size() && equalsIgnoringCase(line.substr(0, kField.size()), kField)) {
                std::string value = line.substr(kField.size());
                value.erase(0, value.find_first_not_of(" \t"));
                value.erase(value.find_last_not_of(" \t") + 1);
                if (equalsIgnoringCase(value, recipient)) return true;
            }
            line.clear();
            longLine = false;
        }
    }
    return false;
}

// Runs argv with stdin the spool from offset, stdout and stderr on our
// standard error, in dir, under a time limit. The exit status, or -1 when
// it could not run, ran too long or was killed by a signal (timedOut_r
// tells the time limit apart).
int runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir,
             const Spool& spool, off_t offset, unsigned seconds, bool& timedOut_r) {
    timedOut_r = false;
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    sigset_t childSignal, old;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &childSignal, &old);
    if (::lseek(spool.fd.get(), offset, SEEK_SET) < 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        return -1;
    }
    if (pid == 0) {
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        ::setpgid(0, 0);  // so a time limit ends the whole command
        if (::chdir(dir.c_str()) != 0 || ::dup2(spool.fd.get(), 0) < 0 || ::dup2(2, 1) < 0) _exit(111);
        ::execve(args[0], args.data(), envp.data());
        _exit(111);  // qmail's "temporary failure"
    }
    int status = 0;
    const time_t deadline = std::time(nullptr) + seconds;
    for (;;) {
        const pid_t done = retryEintr([&] { return ::waitpid(pid, &status, WNOHANG); });
        if (done == pid || done < 0) break;
        const time_t left = deadline - std::time(nullptr);
        struct timespec wait {left > 0 ? left : 0, 0};
        if (left <= 0 || (::sigtimedwait(&childSignal, nullptr, &wait) < 0 && errno == EAGAIN)) {
            if (std::time(nullptr) < deadline) continue;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            retryEintr([&] { return ::waitpid(pid, &status, 0); });
            timedOut_r = true;
            break;
        }
    }
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    if (timedOut_r || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Reads the mail home's .qmail; an absent or empty file is qmail's default,
// delivery into ./Maildir/.
bool loadInstructions(const std::string& home, uid_t owner, Instructions& out, std::string& why) {
    const std::string path = home + "/" + tavro::mail::kDotQmailName;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    std::string text;
    if (!fd) {
        if (errno != ENOENT) {
            why = errno == ELOOP ? ".qmail is a symbolic link" : std::string("cannot open .qmail: ") + std::strerror(errno);
            return false;
        }
    } else {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            why = std::string("cannot examine .qmail: ") + std::strerror(errno);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            why = ".qmail is not a regular file";
            return false;
        }
        if (st.st_uid != owner) {
            why = std::string(".qmail is not owned by ") + tavro::mail::kMailUser;
            return false;
        }
        if (st.st_mode & (S_IWGRP | S_IWOTH)) {
            why = ".qmail is writable by group or others";
            return false;
        }
        char buffer[4096];
        for (;;) {
            const ssize_t n = retryEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
            if (n < 0) {
                why = std::string("cannot read .qmail: ") + std::strerror(errno);
                return false;
            }
            if (n == 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
            if (text.size() > kMaxFileLength) break;  // refused below
        }
    }
    if (text.empty()) {
        out.lines = {{Instruction::Kind::Maildir, tavro::mail::kDotQmailPlainMaildir}};
        return true;
    }
    out = readInstructions(text);
    why = out.error;
    return why.empty();
}

std::string envelopeFromLine(const std::string& sender) {
    char date[64];
    const time_t now = std::time(nullptr);
    struct tm tm {};
    ::gmtime_r(&now, &tm);
    std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &tm);
    return "From " + (sender.empty() ? std::string("MAILER-DAEMON") : sender) + " " + date + "\n";
}

// The recipient names a mail home only when boxwarden would have accepted
// its parts as a mail name and a domain; false when it would not.
bool splitRecipient(const std::string& recipient, std::string& local_r, std::string& domain_r) {
    const auto at = recipient.rfind('@');
    if (at == std::string::npos) return false;
    try {
        local_r = recipient.substr(0, at);
        validators::checkMailName(local_r);
        domain_r = validators::asciiDomainName(recipient.substr(at + 1));
        return true;
    } catch (...) {
        return false;
    }
}

// The recipient's mail home, a directory, and the user owning mail homes;
// false with the reason when there is none.
bool findMailHome(const std::string& domain, const std::string& local, std::string& home_r, uid_t& owner_r,
                  std::string& why_r) {
    try {
        auto& layout = tavro::mail::MaildirManager::getInstance();
        home_r = layout.getMailnameHome(domain, local);
        owner_r = layout.uid();
    } catch (const std::exception& e) {
        why_r = e.what();
        return false;
    }
    struct stat st {};
    if (::lstat(home_r.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    why_r = "mail home " + home_r + " is not a directory";
    return false;
}

// What a delivery command finds in its environment, as qmail-command(8) gives it.
std::vector<std::string> commandEnvironment(const std::string& sender, const std::string& local,
                                            const std::string& domain, const std::string& home,
                                            const std::string& dtline, const std::string& rpline) {
    return {"PATH=/usr/local/bin:/usr/bin:/bin",
            "SENDER=" + sender,
            "NEWSENDER=" + sender,
            "RECIPIENT=" + local + "@" + domain,
            std::string("USER=") + tavro::mail::kMailUser,
            "HOME=" + home,
            "HOST=" + domain,
            "LOCAL=" + local,
            "DTLINE=" + dtline,
            "RPLINE=" + rpline,
            "UFLINE=" + envelopeFromLine(sender)};
}

// The forwards in one sendmail run. The Delivered-To line goes along, so the
// message is never forwarded here twice.
Outcome forward(const std::string& sender, const std::vector<std::string>& forwards, const std::string& home,
                const Spool& spool, unsigned timeLimit) {
    std::vector<std::string> argv = {kSendmail, "-i", "-f", sender, "--"};
    argv.insert(argv.end(), forwards.begin(), forwards.end());
    bool timedOut = false;
    const int status = runChild(argv, {"PATH=/usr/bin:/bin"}, home, spool, spool.deliveredToAt, timeLimit, timedOut);
    if (status != 0)
        return temporary("4.3.0", "forwarding through sendmail failed" +
                                      (status > 0 ? " with status " + std::to_string(status) : std::string()));
    return {EX_OK, ""};
}

}  // namespace

CommandResult classifyExit(int exitStatus) {
    switch (exitStatus) {
    case 0: return CommandResult::Success;
    case 99: return CommandResult::SuccessStop;
    case 64: case 65: case 70: case 76: case 77: case 78: case 100: return CommandResult::Permanent;
    default: return CommandResult::Temporary;
    }
}

Outcome deliver(const std::string& sender, const std::string& recipient, int messageFd) {
    if (::geteuid() == 0) return temporary("4.3.0", "refusing to run as root");

    std::string local, domain;
    if (!splitRecipient(recipient, local, domain))
        return temporary("4.3.5", "not a mail name boxwarden writes: " + tavro::printable(recipient));
    if (!tavro::isSingleLineText(sender) || sender.find_first_of("<> ") != std::string::npos)
        return temporary("4.3.5", "unusable envelope sender: " + tavro::printable(sender));

    std::string home, why;
    uid_t owner = 0;
    if (!findMailHome(domain, local, home, owner, why)) return temporary("4.3.0", why);

    const std::string rpline = "Return-Path: <" + sender + ">\n";
    const std::string dtline = "Delivered-To: " + local + "@" + domain + "\n";
    Spool spool;
    if (!spoolMessage(messageFd, rpline, dtline, spool))
        return temporary("4.3.0", std::string("cannot read the message: ") + std::strerror(errno));
    if (alreadyDelivered(spool, local + "@" + domain))
        return permanent("5.4.6", "mail loop: message already delivered to " + local + "@" + domain);

    Instructions instructions;
    if (!loadInstructions(home, owner, instructions, why)) return temporary("4.3.0", why);

    bool deliversSomewhere = false;
    for (const Instruction& line : instructions.lines) {
        if (line.kind == Instruction::Kind::Mbox)
            return temporary("4.3.0", "mbox delivery is not supported (.qmail line " + line.text + ")");
        if (line.kind != Instruction::Kind::Command || !isNoOpCommand(line.text)) deliversSomewhere = true;
    }
    if (!deliversSomewhere) return permanent("5.2.1", "mailbox disabled");

    const unsigned timeLimit = kvoConfGetSeconds(kDeliverCommandTimeoutSetting, kDeliverCommandTimeoutDefault);
    const std::vector<std::string> env = commandEnvironment(sender, local, domain, home, dtline, rpline);
    std::vector<std::string> forwards;
    for (const Instruction& line : instructions.lines) {
        bool stop = false;
        switch (line.kind) {
        case Instruction::Kind::Forward:
            forwards.push_back(line.text);
            break;
        case Instruction::Kind::Maildir:
        case Instruction::Kind::Command: {
            if (line.kind == Instruction::Kind::Command && isNoOpCommand(line.text)) break;
            if (line.kind == Instruction::Kind::Maildir || isDeliverQuotaCommand(line.text)) {
                const std::string maildir = line.kind == Instruction::Kind::Maildir
                                                ? (line.text[0] == '/' ? line.text : home + "/" + line.text)
                                                : home + "/" + tavro::mail::kMaildirName;
                const MaildirOutcome o =
                    deliverToMaildir(maildir, spool.fd.get(), spool.size, line.kind == Instruction::Kind::Command);
                if (o.status == MaildirOutcome::Status::OverQuota) return permanent("5.2.2", o.reason);
                if (o.status == MaildirOutcome::Status::Failed) return temporary("4.3.0", o.reason);
                break;
            }
            bool timedOut = false;
            const int status =
                runChild({"/bin/sh", "-c", line.text}, env, home, spool, 0, timeLimit, timedOut);
            if (timedOut) return temporary("4.3.0", "command timed out after " + std::to_string(timeLimit) + "s");
            switch (classifyExit(status)) {
            case CommandResult::Success: break;
            case CommandResult::SuccessStop: stop = true; break;
            case CommandResult::Permanent:
                return permanent("5.3.0", "command failed with status " + std::to_string(status));
            case CommandResult::Temporary:
                return temporary("4.3.0", "command failed with status " + std::to_string(status));
            }
            break;
        }
        case Instruction::Kind::Mbox:
            break;  // refused above
        }
        if (stop) break;
    }

    return forwards.empty() ? Outcome{EX_OK, ""} : forward(sender, forwards, home, spool, timeLimit);
}

}  // namespace boxwarden::deliver
