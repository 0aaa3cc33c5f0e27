#include "deliver/local_delivery.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <vector>

#include "deliver/instructions.h"
#include "deliver/maildir_delivery.h"
#include "deliver/recipient.h"
#include "deliver/spool.h"
#include "panel/kvo_settings.h"
#include "postfix/main_cf.h"
#include "process/pipe.h"
#include "storage/dotqmail.h"
#include "storage/maildir_manager.h"
#include "util/errors.h"
#include "util/names.h"
#include "util/strings.h"
#include "util/unique_fd.h"

namespace boxwarden::deliver {

namespace {

using tavro::retryEintr;
using tavro::UniqueFd;

// What a command that could not be started counts as: qmail's "temporary failure".
constexpr int kCannotStartStatus = 111;

Result temporary(const std::string& code, const std::string& reason) {
    return {Result::Kind::Temporary, code, reason, ""};
}
Result permanent(const std::string& code, const std::string& reason) {
    return {Result::Kind::Permanent, code, reason, ""};
}

// The recipient as delivery sees it.
struct Target {
    std::string local;      // as addressed (lower case from Postfix), extension included
    std::string domain;
    std::string extension;  // after the recipient delimiter, or ""
    std::string home;       // the mail home's path
    uid_t owner = 0;        // the user owning mail homes
};

// Keeps the first kMaxOutput bytes of everything it is given.
tavro::process::OutputReceiver cappedReceiver(std::string& out) {
    return [&out](const std::vector<char>& chunk) {
        if (out.size() < kMaxOutput) out.append(chunk.data(), std::min(chunk.size(), kMaxOutput - out.size()));
    };
}

// Feeds the spool from offset, in chunks, to a command's standard input
// (a pipe: the command can neither change the message nor move anyone's
// place in it). failed_r is set when the spool could not be read, so a
// command never passes on a cut message as whole.
tavro::process::InputProvider spoolFeeder(const Spool& spool, off_t offset, bool& failed_r) {
    constexpr std::size_t kChunk = 64 * 1024;
    auto at = std::make_shared<off_t>(offset);
    return [&spool, at, &failed_r](std::vector<char>& buffer) {
        buffer.resize(kChunk);
        const ssize_t n = spool.readAt(buffer.data(), buffer.size(), *at);
        if (n < 0) failed_r = true;
        buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        *at += n > 0 ? n : 0;
        return n > 0;
    };
}

// Runs argv with stdin the spool from offset, its output kept in output
// (capped), in dir, under a time limit, with no other descriptor of ours.
// The exit status, 111 (qmail's temporary failure) when it could not be
// started or its input could not be read, or -1 when it ran too long or was
// killed by a signal (timedOut_r tells the time limit apart).
int runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir,
             const Spool& spool, off_t offset, unsigned seconds, std::string& output, bool& timedOut_r) {
    namespace process = tavro::process;
    timedOut_r = false;
    std::vector<const char*> envp;
    for (const auto& e : env) envp.push_back(e.c_str());
    envp.push_back(nullptr);

    process::ProcessParameters program(argv.front());
    program.args = argv;  // every argument, an empty sender as well
    program.envp = envp.data();
    program.cwd = dir;
    program.closeFds = true;
    process::Pipe run(program);
    bool unreadable = false;
    run.stdinChannel = process::InputChannel(process::FD_PIPE, spoolFeeder(spool, offset, unreadable));
    run.stdoutChannel = process::OutputChannel(process::FD_PIPE, cappedReceiver(output));
    run.stderrChannel = process::OutputChannel(process::FD_LIKE_STDOUT);
    run.timeLimit = seconds;
    int status = 0;
    try {
        status = run.run();
    } catch (const tavro::SystemError&) {
        return kCannotStartStatus;
    }
    timedOut_r = run.timedOut();
    if (timedOut_r || !WIFEXITED(status)) return -1;
    return unreadable ? kCannotStartStatus : WEXITSTATUS(status);
}

// Checks the mail home's .qmail before it is read: a regular file of the
// mail homes' owner that nobody else may write.
bool usableDotQmail(int fd, uid_t owner, std::string& why) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) why = std::string("cannot examine .qmail: ") + std::strerror(errno);
    else if (!S_ISREG(st.st_mode)) why = ".qmail is not a regular file";
    else if (st.st_uid != owner) why = std::string(".qmail is not owned by ") + tavro::mail::kMailUser;
    else if (st.st_mode & (S_IWGRP | S_IWOTH)) why = ".qmail is writable by group or others";
    return why.empty();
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
        if (!usableDotQmail(fd.get(), owner, why)) return false;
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

// Postfix's recipient_delimiter, asked only when an address names no home
// as it is; "" when postconf cannot say.
std::string recipientDelimiters() {
    try {
        return tavro::mail::postfix::MainCfManager::getInstance().getStringValue("recipient_delimiter");
    } catch (const std::exception&) {
        return "";
    }
}

// Finds the mail home of target.local@target.domain: the local part as it
// is, else without its extension, in either case whatever the spelling the
// mail name was made with. A recipient without a home is a temporary
// failure: the home may be on its way.
bool locate(Target& target, std::string& why_r) {
    std::string domainDir;
    try {
        auto& layout = tavro::mail::MaildirManager::getInstance();
        domainDir = tavro::mail::mailnamesDir() + "/" + target.domain;
        target.owner = layout.uid();
    } catch (const std::exception& e) {
        why_r = e.what();
        return false;
    }
    std::string entry, name;
    HomeLookup found = findHomeEntry(domainDir, target.local, entry);
    if (found == HomeLookup::Missing && splitExtension(target.local, recipientDelimiters(), name, target.extension)) {
        found = findHomeEntry(domainDir, name, entry);
        if (found != HomeLookup::Found) target.extension.clear();
    }
    if (found == HomeLookup::Found) {
        target.home = domainDir + "/" + entry;
        return true;
    }
    why_r = found == HomeLookup::Ambiguous ? "several mail homes in " + domainDir + " match " + target.local
                                           : "mail home " + domainDir + "/" + target.local + " is not a directory";
    return false;
}

// What a delivery command finds in its environment, as qmail-command(8) gives it.
std::vector<std::string> commandEnvironment(const std::string& sender, const Target& target, const std::string& dtline,
                                            const std::string& rpline) {
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                    "SENDER=" + sender,
                                    "NEWSENDER=" + sender,
                                    "RECIPIENT=" + target.local + "@" + target.domain,
                                    std::string("USER=") + tavro::mail::kMailUser,
                                    "HOME=" + target.home,
                                    "HOST=" + target.domain,
                                    "LOCAL=" + target.local,
                                    "DTLINE=" + dtline,
                                    "RPLINE=" + rpline,
                                    "UFLINE=" + envelopeFromLine(sender)};
    for (std::string& e : extensionEnvironment(target.extension, target.domain)) env.push_back(std::move(e));
    return env;
}

// Where the message is spooled: the home's Maildir/tmp, as any Maildir
// delivery would use, else the home itself.
std::string spoolDirectory(const std::string& home) {
    const std::string tmp = home + "/" + tavro::mail::kMaildirName + "/tmp";
    struct stat st {};
    return ::lstat(tmp.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? tmp : home;
}

// The .qmail's lines carried out in order; forwards go last, in one run of
// sendmail that takes the Delivered-To line along, so the message is never
// forwarded here twice.
class Delivery {
public:
    Delivery(const std::string& sender, const Target& target, const Spool& spool, const std::vector<std::string>& env)
        : sender_(sender), target_(target), spool_(spool), env_(env),
          timeLimit_(kvoConfGetSeconds(kDeliverCommandTimeoutSetting, kDeliverCommandTimeoutDefault)) {}

    Result run(const Instructions& instructions) {
        for (const Instruction& line : instructions.lines) {
            bool stop = false;
            Result r = carryOut(line, stop);
            if (r.kind != Result::Kind::Delivered || stop) return finish(std::move(r));
        }
        return finish({});
    }

private:
    Result finish(Result r) {
        if (r.kind == Result::Kind::Delivered && !forwards_.empty()) r = forward();
        r.output = output_;
        return r;
    }

    Result carryOut(const Instruction& line, bool& stop) {
        if (line.kind == Instruction::Kind::Forward) {
            forwards_.push_back(line.text);
            return {};
        }
        if (line.kind == Instruction::Kind::Command && isNoOpCommand(line.text)) return {};
        if (line.kind == Instruction::Kind::Maildir || isDeliverQuotaCommand(line.text)) {
            const std::string maildir = line.kind == Instruction::Kind::Maildir
                                            ? (line.text[0] == '/' ? line.text : target_.home + "/" + line.text)
                                            : target_.home + "/" + tavro::mail::kMaildirName;
            const MaildirOutcome o =
                deliverToMaildir(maildir, spool_.fd(), spool_.size(), line.kind == Instruction::Kind::Command);
            if (o.status == MaildirOutcome::Status::OverQuota) return permanent("5.2.2", o.reason);
            if (o.status == MaildirOutcome::Status::Failed) return temporary("4.3.0", o.reason);
            return {};
        }
        bool timedOut = false;
        const int status =
            runChild({"/bin/sh", "-c", line.text}, env_, target_.home, spool_, 0, timeLimit_, output_, timedOut);
        if (timedOut) return temporary("4.3.0", "command timed out after " + std::to_string(timeLimit_) + "s");
        switch (classifyExit(status)) {
        case CommandResult::Success: return {};
        case CommandResult::SuccessStop: stop = true; return {};
        case CommandResult::Permanent:
            return permanent("5.3.0", "command failed with status " + std::to_string(status));
        case CommandResult::Temporary: break;
        }
        return temporary("4.3.0", "command failed with status " + std::to_string(status));
    }

    Result forward() {
        std::vector<std::string> argv = {kSendmail, "-i", "-f", sender_, "--"};
        argv.insert(argv.end(), forwards_.begin(), forwards_.end());
        bool timedOut = false;
        const int status = runChild(argv, {"PATH=/usr/bin:/bin"}, target_.home, spool_, spool_.deliveredToAt(),
                                    timeLimit_, output_, timedOut);
        if (status != 0)
            return temporary("4.3.0", "forwarding through sendmail failed" +
                                          (status > 0 ? " with status " + std::to_string(status) : std::string()));
        return {};
    }

    const std::string& sender_;
    const Target& target_;
    const Spool& spool_;
    const std::vector<std::string>& env_;
    const unsigned timeLimit_;
    std::vector<std::string> forwards_;
    std::string output_;
};

Result deliverChecked(const Envelope& envelope, int messageFd) {
    const std::string& sender = envelope.sender;
    Target target;
    if (!splitAddress(envelope.recipient, target.local, target.domain))
        return temporary("4.3.5", "not a mail name boxwarden writes: " + tavro::printable(envelope.recipient));
    if (!tavro::isSingleLineText(sender) || sender.find_first_of("<> ") != std::string::npos)
        return temporary("4.3.5", "unusable envelope sender: " + tavro::printable(sender));

    std::string why;
    if (!locate(target, why)) return temporary("4.3.0", why);

    const std::string address = target.local + "@" + target.domain;
    const std::string rpline = "Return-Path: <" + sender + ">\n";
    const std::string dtline = "Delivered-To: " + address + "\n";
    Spool spool;
    if (!spool.fill(spoolDirectory(target.home), rpline + dtline, rpline.size(), messageFd))
        return temporary("4.3.0", std::string("cannot spool the message: ") + std::strerror(errno));
    if (spool.deliveredTo(address)) return permanent("5.4.6", "mail loop: message already delivered to " + address);

    Instructions instructions;
    if (!loadInstructions(target.home, target.owner, instructions, why)) return temporary("4.3.0", why);
    bool deliversSomewhere = false;
    for (const Instruction& line : instructions.lines) {
        if (line.kind == Instruction::Kind::Mbox)
            return temporary("4.3.0", "mbox delivery is not supported (.qmail line " + line.text + ")");
        if (line.kind != Instruction::Kind::Command || !isNoOpCommand(line.text)) deliversSomewhere = true;
    }
    if (!deliversSomewhere) return permanent("5.2.1", "mailbox disabled");

    const std::vector<std::string> env = commandEnvironment(sender, target, dtline, rpline);
    return Delivery(sender, target, spool, env).run(instructions);
}

}  // namespace

CommandResult classifyExit(int exitStatus) {
    switch (exitStatus) {
    case 0: return CommandResult::Success;
    case 99: return CommandResult::SuccessStop;
    case 64: case 65: case 70: case 76: case 77: case 78: case 100: case 112: return CommandResult::Permanent;
    default: return CommandResult::Temporary;
    }
}

Result deliver(const Envelope& envelope, int messageFd) {
    if (::geteuid() == 0) return temporary("4.3.0", kRefuseRoot);
    // Commands run as the same user: without this, /proc/PID/fd would hand
    // them our descriptors, the spooled message among them, to write.
    if (::prctl(PR_SET_DUMPABLE, 0) != 0) return temporary("4.3.0", "cannot protect the delivery's descriptors");
    // Whatever goes wrong inside is a deferral: the message stays queued.
    try {
        return deliverChecked(envelope, messageFd);
    } catch (const std::exception& e) {
        return temporary("4.3.0", std::string("delivery failed: ") + e.what());
    } catch (...) {
        return temporary("4.3.0", "delivery failed");
    }
}

}  // namespace boxwarden::deliver
