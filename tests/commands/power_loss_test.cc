// What a command leaves must survive a power loss once it has exited: every
// rename or link that puts a file in place (by boxwarden or by the Postfix
// tools it runs), and every commit of the credentials database (its journal
// deleted), is followed before the run ends by an fsync of that directory;
// and a new mail home is synced before the records that route mail to it.
// Checked on the system calls of the real binary, recorded with strace.
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>

#include "commands_fixture.h"

namespace cmdtest {
namespace {

const std::string kStrace = "/usr/bin/strace";
const std::string kTrace = "/tmp/power-loss.trace";

// One finished system call of the trace.
struct Call {
    std::string name;
    std::vector<std::string> args;  // as strace shows them, "<path>" kept
    long result = -1;
};

// The path strace -y gives a descriptor ("3</etc/postfix>" -> "/etc/postfix").
std::string fdPath(const std::string& arg) {
    const auto open = arg.find('<');
    if (open == std::string::npos || arg.back() != '>') return std::string();
    return arg.substr(open + 1, arg.size() - open - 2);
}

std::string unquoted(const std::string& arg) {
    return arg.size() >= 2 && arg.front() == '"' && arg.back() == '"' ? arg.substr(1, arg.size() - 2) : arg;
}

// Splits "a, b, c" at the commas outside quotes and angle brackets.
std::vector<std::string> splitArgs(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    int angle = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted && c == '\\' && i + 1 < text.size()) {
            cur += c;
            cur += text[++i];
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (!quoted && c == '<') ++angle;
        if (!quoted && c == '>') --angle;
        if (!quoted && angle == 0 && c == ',') {
            out.push_back(cur);
            cur.clear();
            if (i + 1 < text.size() && text[i + 1] == ' ') ++i;
            continue;
        }
        cur += c;
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// The finished calls of an strace -f -y log, in order; a call another
// process interrupted ("<unfinished ...>" ... "<... resumed>") is joined.
std::vector<Call> parseTrace(const std::string& text) {
    static const std::regex line(R"(^(\d+) +(.*)$)");
    static const std::regex call(R"(^(\w+)\((.*)\) += (-?\d+).*$)");
    std::map<std::string, std::string> pending;  // pid -> the start of its call
    std::vector<Call> calls;
    std::istringstream in(text);
    std::string raw;
    std::smatch m;
    while (std::getline(in, raw)) {
        if (!std::regex_match(raw, m, line)) continue;
        const std::string pid = m[1];
        std::string body = m[2];
        const std::string unfinished = " <unfinished ...>";
        if (body.size() > unfinished.size() && body.compare(body.size() - unfinished.size(), unfinished.size(),
                                                            unfinished) == 0) {
            pending[pid] = body.substr(0, body.size() - unfinished.size());
            continue;
        }
        if (body.rfind("<... ", 0) == 0) {
            const auto resumed = body.find(" resumed>");
            if (resumed == std::string::npos) continue;
            body = pending[pid] + body.substr(resumed + 9);
            pending.erase(pid);
        }
        std::smatch c;
        if (!std::regex_match(body, c, call)) continue;
        calls.push_back(Call{c[1], splitArgs(c[2]), std::stol(c[3])});
    }
    return calls;
}

std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The directory whose entries a call changed to commit something: the name
// a rename or link made, or the credentials database's journal deleted (the
// commit of a rollback journal). "" for any other call. Relative names are
// resolved against the descriptor strace shows ("AT_FDCWD</cwd>" included).
std::string placedIn(const Call& c) {
    std::string dirArg, nameArg;
    if (c.name == "rename" || c.name == "link") {
        nameArg = c.args.at(1);
    } else if (c.name == "renameat" || c.name == "renameat2" || c.name == "linkat") {
        dirArg = c.args.at(2);
        nameArg = c.args.at(3);
    } else if (c.name == "unlink" && unquoted(c.args.at(0)) == kAuthDb + "-journal") {
        nameArg = c.args.at(0);
    } else {
        return std::string();
    }
    std::string name = unquoted(nameArg);
    if (name.empty() || name[0] != '/') {
        const std::string base = fdPath(dirArg);
        if (base.empty()) return "(unresolved " + name + ")";
        name = base + "/" + name;
    }
    return parentOf(name);
}

bool isSync(const Call& c) { return (c.name == "fsync" || c.name == "fdatasync") && c.result == 0; }

struct Case {
    const char* name;
    std::vector<std::vector<std::string>> before;  // commands after the domain's
    const char* panelBefore;                        // then this panel SQL, if any
    std::vector<std::string> command;
    Env env;  // for the command and those before it
    // Directories that must be synced before the first name is placed in
    // recordsDir (a new mail home before the tables that route mail to it).
    std::vector<std::string> syncedFirst;
    const char* recordsDir;
};

class PowerLossTest : public CommandsTest {};

TEST_F(PowerLossTest, EveryPlacedNameIsFollowedByASyncOfItsDirectory) {
    const std::string home = kMailnames + "/example.com/john";
    const Case cases[] = {
        {"new mail name with a quota", {}, nullptr,
         {"--add-mailname", "--domain-name=example.com", "--mailname=john", "--disk-quota=850000"}, {},
         {home, home + "/Maildir/new", kMailnames + "/example.com"}, "/var/spool/postfix/tavro"},
        {"mailbox with a password", {{"--add-mailname", "--domain-name=example.com", "--mailname=john"}}, nullptr,
         {"--add-mailbox", "--domain-name=example.com", "--mailname=john"}, {{"KVO_PASSWORD", "secret"}},
         {}, nullptr},
        {"alias of a mailbox",
         {{"--add-mailname", "--domain-name=example.com", "--mailname=john"},
          {"--add-mailbox", "--domain-name=example.com", "--mailname=john"}},
         nullptr,
         {"--add-alias", "--domain-name=example.com", "--mailname=john", "--alias=jj"}, {{"KVO_PASSWORD", "secret"}},
         {}, nullptr},
        {"renamed mail home",
         {{"--add-mailname", "--domain-name=example.com", "--mailname=john", "--disk-quota=850000"}},
         "UPDATE mail SET mail_name = 'johnny' WHERE id = 1",
         {"--rename-mailname", "--domain-name=example.com", "--old-mailname=john", "--new-mailname=johnny"}, {},
         {}, nullptr},
        {"main.cf through postconf", {}, nullptr, {"--set-max-letter-size", "--size=2048000"}, {}, {}, nullptr},
        {"master.cf", {}, nullptr, {"--enable-message-submission"}, {}, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        panel("INSERT INTO Limits (id, limit_name, value) VALUES (10, 'mbox_quota', '5000');"
              "INSERT INTO domains (id, name, limits_id) VALUES (1, 'example.com', 10);"
              "INSERT INTO domainaliases (name, dom_id) VALUES ('alias1.com', 1);"
              "INSERT INTO mail (id, mail_name, dom_id) VALUES (1, 'john', 1);");
        ok({"--add-domain", "--domain-name=example.com"});
        for (const auto& args : c.before) ok(args, c.env);
        if (c.panelBefore) panel(c.panelBefore);
        std::vector<std::string> args{kStrace, "-f", "-qq", "-y", "-o", kTrace, "-e",
                                      "trace=rename,renameat,renameat2,link,linkat,unlink,fsync,fdatasync",
                                      BOXWARDEN_BIN};
        args.insert(args.end(), c.command.begin(), c.command.end());
        Env env = {{"KVO_PASSWORD", boxwarden::test::kUnset}, {"KVO_CRYPTED_PASSWORD", boxwarden::test::kUnset}};
        for (const auto& [k, v] : c.env) env[k] = v;
        // LeakSanitizer cannot work under ptrace: in the sanitizer build the
        // traced run checks everything else.
        const char* asan = std::getenv("ASAN_OPTIONS");
        env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
        const RunResult r = boxwarden::test::runProgram(args, env);
        ASSERT_EQ(0, r.status) << r.err;
        const std::string log = boxwarden::test::readFile(kTrace);
        const std::vector<Call> calls = parseTrace(log);

        int placed = 0;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const std::string dir = calls[i].result == 0 ? placedIn(calls[i]) : std::string();
            if (dir.empty()) continue;
            ++placed;
            bool synced = false;
            for (std::size_t j = i + 1; j < calls.size() && !synced; ++j)
                synced = isSync(calls[j]) && fdPath(calls[j].args.at(0)) == dir;
            EXPECT_TRUE(synced) << calls[i].name << " in " << dir << " is never followed by an fsync of "
                                << dir << "\n" << log;
        }
        // A trace that saw nothing placed or committed would prove nothing.
        EXPECT_LT(0, placed) << log;

        for (const std::string& dir : c.syncedFirst) {
            std::size_t firstRecord = calls.size(), dirSynced = calls.size();
            for (std::size_t i = 0; i < calls.size(); ++i) {
                // The tables are edited in place or replaced: their first
                // sync or rename is the first record that reaches the disk.
                const bool synced = isSync(calls[i]) && parentOf(fdPath(calls[i].args.at(0))) == c.recordsDir;
                const bool record = synced || (calls[i].result == 0 && placedIn(calls[i]) == c.recordsDir);
                if (firstRecord == calls.size() && record) firstRecord = i;
                if (dirSynced == calls.size() && isSync(calls[i]) && fdPath(calls[i].args.at(0)) == dir) dirSynced = i;
            }
            EXPECT_LT(firstRecord, calls.size()) << log;
            EXPECT_LT(dirSynced, firstRecord) << dir << " is not synced before the first record\n" << log;
        }
    }
}

}  // namespace
}  // namespace cmdtest
