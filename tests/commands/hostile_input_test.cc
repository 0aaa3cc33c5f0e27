// Hostile values over every command word that takes one. A populated world
// (a domain with mailboxes, an alias, a redirect, an autoresponder, a
// handler, a DomainKeys key, a domain alias, an attachment, SPF files and
// server settings) plus symbolic links planted where a command would write
// is fingerprinted: every entry under the trees a command may touch, with
// type, mode, owner, and for a file its inode, size and modification time,
// so any write shows (a table or passwd.db written with the same content is
// then compared by its dump or rows). Each case
// must end with one error line, a non-zero status and an equal fingerprint;
// the table dumps, credential rows and panel rows are compared in full once
// around the whole run. The figures per class are printed for the notes:
//   scripts/sandbox.sh build/tests/bw_commands_tests --gtest_filter='HostileInput.*'
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "commands/commands_fixture.h"
#include "postfix/postmap_fixture.h"

namespace cmdtest {
namespace {

const std::string kScratch = "/tmp/hostile";           // uploads and the Postfix script's record
const std::string kOutside = kScratch + "/outside";    // where every planted link points
const std::string kUpload = kScratch + "/upload.txt";  // a good upload for attachments and keys
const std::string kRcCalls = kScratch + "/rc-calls";
const std::string kKeys = "/etc/domainkeys";
const std::string kSpf = "/etc/kvo-spf";

// Everything a command could change: the trees with their owners and modes,
// and every file in them (the table files, passwd.db, main.cf, master.cf).
const std::vector<std::string> kWatched = {kMailnames, "/opt/kvo", kKeys,           kSpf,
                                           kTavro,     "/etc/postfix", "/etc/courier-imap", kScratch};

using Fingerprint = std::map<std::string, std::string>;

// A regular file is known by its inode, size and change time: any write or
// replacement shows, without reading it.
void addEntry(Fingerprint& out, const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    std::string line = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    if (S_ISLNK(st.st_mode)) {
        line += " -> " + fs::read_symlink(path).string();
    } else if (S_ISREG(st.st_mode)) {
        line += " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    out[path] = line;
}

Fingerprint fingerprint() {
    Fingerprint out;
    for (const std::string& root : kWatched) {
        addEntry(out, root);
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(root))) continue;
        for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
             it.increment(ec))
            addEntry(out, it->path());
    }
    return out;
}

// The paths whose entries differ, one a line.
std::string difference(const Fingerprint& before, const Fingerprint& after) {
    std::string out;
    for (const auto& [path, line] : before) {
        auto it = after.find(path);
        if (it == after.end())
            out += "  removed " + path + "\n";
        else if (it->second != line)
            out += "  changed " + path + "\n";
    }
    for (const auto& [path, line] : after)
        if (!before.count(path)) out += "  added " + path + "\n";
    return out;
}

std::string printable(const std::string& s, std::size_t limit = 120) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else out += static_cast<char>(c);
    }
    return out.size() > limit ? out.substr(0, limit / 2) + "...(" + std::to_string(s.size()) + " bytes)" : out;
}

// A host name of exactly n characters made of full labels.
std::string domainOfLength(std::size_t n) {
    std::string s;
    while (n - s.size() > 67) s += std::string(63, 'a') + ".";
    if (n - s.size() < 5) s.erase(s.size() - 2, 1);  // the last label one shorter, so the next is not empty
    return s + std::string(n - s.size() - 4, 'b') + ".com";
}

// The hostile values by class. Each option below takes the classes that are
// hostile for it; a class that holds values the option legitimately takes
// (blanks in a bounce phrase, an absolute path as an upload) is left out.
enum Class { Traversal, Injection, Quotes, Length, Idna, Empty, Number, Word, Upload, kClasses };
const char* const kClassNames[kClasses] = {"path traversal", "line or blank injection", "quotes for SQL",
                                           "length",         "invalid IDNA or UTF-8",   "empty",
                                           "number",         "not a known word",        "upload path"};

std::vector<std::string> lengths(const std::function<std::string(std::size_t)>& make) {
    std::vector<std::string> out;
    for (std::size_t n : {254, 255, 256, 1024, 4097}) out.push_back(make(n));
    return out;
}

const std::vector<std::string> kNumbers = {
    "abc", "12abc", "1.5", "0x10", "18446744073709551616", "99999999999999999999", "-99999999999999999999", " ", "1 2",
    "5\n6"};

// What kind of value an option takes, and so which classes apply.
enum class Kind {
    Domain,      // a host name (IDNA allowed)
    DomainList,  // host names separated by commas
    Name,        // a mail name or alias local part
    Address,     // a mail address
    Number,      // a number that may be negative (quotas: negative is unlimited)
    Enum,        // one of a few words
    Hook,        // a hook name: one of a few words by convention, a file name to the store
    Component,   // a file name in the handler tree
    Address4,    // an IPv4 address
    Text,        // free text on one line (bounce phrase, SPF texts, handler context)
    Zones,       // RBL zones separated by blanks and commas
    Attachment,  // an attachment's file name
    Upload,      // the path of an uploaded file
    Executable,  // a handler program path
};

std::vector<std::pair<Class, std::string>> valuesFor(Kind kind) {
    std::vector<std::pair<Class, std::string>> out;
    const auto add = [&](Class c, const std::vector<std::string>& values) {
        for (const std::string& v : values) out.emplace_back(c, v);
    };
    switch (kind) {
        case Kind::Domain:
        case Kind::DomainList:
            add(Traversal, {"..", "../x", "/etc", "a/b", "example.com/../../x"});
            add(Injection, {"evil.test\nexample.com 1", "evil.test\r\nx", "evil.test\n|/bin/sh -c evil", "exa mple.com",
                            "example.com\t", "example.com\n", " example.com"});
            add(Quotes, {"ex'ample.com", "ex\"ample.com", "ex\\ample.com", "x.com'; DROP TABLE domains; --",
                         "example.com;rm -rf /"});
            add(Length, lengths(domainOfLength));
            add(Length, {std::string(64, 'a') + ".com"});
            add(Idna, {"xn--", "xn--.com", "xn--zz.com", "xn--a-ecp.ru", "\xed\xa0\x80.com", "\xc3\x28.com",
                       "\xff\xfe.com"});
            add(Empty, {"", ".", ".example.com", "example..com", "example.com."});
            if (kind == Kind::DomainList) add(Traversal, {"example.com,../x", "example.com,a/b"});
            break;
        case Kind::Name:
            add(Traversal, {"..", "../x", "/etc", "a/b", "x..y", "."});
            add(Injection, {"x\nevil@example.com evil@evil.test", "x\r\nevil", "x\n|/bin/sh -c evil", "a b", "a\tb",
                            "x\n", "x,evil@evil.test", "#x"});
            add(Quotes, {"x\"y", "x'; DROP TABLE mail; --", "x\\\"y"});
            // A mail name is a directory name in the mail home: 255 characters
            // at most.
            for (std::size_t n : {256, 1024, 4097}) add(Length, {std::string(n, 'a')});
            add(Idna, {"evil@evil.test", "x@\xc3\x28"});
            add(Empty, {""});
            break;
        case Kind::Address:
            add(Traversal, {"x@a/b", "x@../x", "x@.."});
            add(Injection, {"x@other.org\n|/bin/sh -c evil", "x@other.org\n&evil@evil.test", "a b@other.org",
                            "x@other.org,evil@evil.test", "x@other.org\r", "x@other.org\t", "#x@other.org"});
            add(Quotes, {"x@ex'ample.com", "x@ex\"ample.com"});
            add(Length, lengths([](std::size_t n) { return "x@" + domainOfLength(n); }));
            add(Idna, {"x@\xc3\x28.org", "x@xn--zz.org", "x@xn--", "x@\xed\xa0\x80.org"});
            add(Empty, {""});
            break;
        case Kind::Number:
            add(Number, kNumbers);
            add(Empty, {""});
            break;
        case Kind::Enum:
        case Kind::Hook:
            add(Traversal, {"..", "../x", "/etc"});
            add(Injection, {"all\nmta", "all "});
            // The handler store takes any hook name that is a file name.
            if (kind == Kind::Enum) add(Word, {"bogus", "ALL_"});
            add(Length, {std::string(4097, 'a')});
            add(Empty, {""});
            break;
        case Kind::Component:
            add(Traversal, {"..", "../x", "/etc", "a/b", "."});
            add(Injection, {"x\ny", "x\r", "a b", "a\tb"});
            add(Length, {std::string(256, 'a'), std::string(4097, 'a')});
            add(Empty, {""});
            break;
        case Kind::Address4:
            add(Traversal, {"../x", "/etc"});
            add(Injection, {"10.0.0.1\n10.0.0.2", "10.0.0.1 10.0.0.2", "10.0.0.1,10.0.0.2"});
            add(Number, {"256.0.0.1", "10.0.0", "10.0.0.1.5", "99999999999999999999", "-1.0.0.0", "abc"});
            add(Empty, {""});
            break;
        case Kind::Text:
            add(Injection, {"x\ny = z", "x\r\ny", "x\n|/bin/sh -c evil", "\n"});
            break;
        case Kind::Zones:
            add(Traversal, {"..", "../x", "a/b"});
            add(Injection, {"zone.test\nsmtpd_recipient_restrictions=permit", "zone.test\r"});
            add(Quotes, {"zo'ne.test", "zo\"ne.test"});
            add(Length, {domainOfLength(254), domainOfLength(4097)});
            add(Idna, {"xn--zz.test", "\xc3\x28.test"});
            break;
        case Kind::Attachment:
            add(Traversal, {"..", "../x", "/etc/passwd", "a/b", "."});
            add(Injection, {"x\ny", "x\r"});
            add(Length, {std::string(256, 'a'), std::string(4097, 'a')});
            add(Empty, {""});
            break;
        case Kind::Upload:
            add(Upload, {"", "upload.txt", "../x", kScratch + "/missing", kOutside, kScratch + "/link", "/dev/zero",
                         kScratch + "/fifo", "/proc/self/fd/0"});
            break;
        case Kind::Executable:
            add(Injection, {"/bin/true\n/bin/sh", "/bin/true\r"});
            add(Length, {"/" + std::string(4097, 'a')});
            add(Empty, {""});
            break;
    }
    return out;
}

// One command word with good values for each of its options.
struct Row {
    std::string word;
    std::vector<std::pair<std::string, Kind>> options;  // option name and the kind of value
    std::map<std::string, std::string> good;            // option name -> good value
    std::vector<std::string> flags;                      // switches the command needs
};

const std::string kD = "example.com";
std::vector<Row> commandRows() {
    using K = Kind;
    const std::map<std::string, std::string> g = {
        {"domain-name", kD},
        {"mailname", "john"},
        {"disk-quota", "100"},
        {"old-mailname", "john"},
        {"new-mailname", "johnny"},
        {"redirect-email", "y@other.org"},
        {"alias", "jo"},
        {"phrase", "Gone"},
        {"email", "boss@example.com"},
        {"ip-address", "192.168.0.0"},
        {"netmask", "16"},
        {"maps-zones", "zen.example.test"},
        {"account-format", "compound"},
        {"size", "1000000"},
        {"file-name", kUpload},
        {"attachment-file-name", "b.txt"},
        {"spf-behavior", "3"},
        {"spf-rules", "include:other.test"},
        {"spf-guess", "v=spf1 mx"},
        {"spf-exp", "see it"},
        {"domain-alias-name", "alias2.com"},
        {"old-domain-alias-name", "alias1.com"},
        {"new-domain-alias-name", "alias3.com"},
        {"handler-name", "virus"},
        {"handler-type", "recipient"},
        {"handler-type-name", "mary@example.com"},
        {"executable", kAutoresponderHook},
        {"context", "ctx"},
        {"hook", "before-queue"},
        {"priority", "20"},
        {"poplock-time", "30"},
        {"mail-component", "smtp"},
    };
    const std::vector<std::pair<std::string, Kind>> dn = {{"domain-name", K::Domain}};
    const std::vector<std::pair<std::string, Kind>> dm = {{"domain-name", K::Domain}, {"mailname", K::Name}};
    std::vector<Row> rows;
    const auto row = [&](const std::string& word, std::vector<std::pair<std::string, Kind>> options,
                         std::vector<std::string> flags = {}) { rows.push_back({word, options, g, flags}); };
    const auto plus = [](std::vector<std::pair<std::string, Kind>> a, std::vector<std::pair<std::string, Kind>> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    row("--add-mailname", plus(dm, {{"disk-quota", K::Number}}));
    for (const char* w : {"--remove-mailname", "--add-mailbox", "--remove-mailbox", "--get-mailbox-size",
                          "--set-password", "--set-autoresponder", "--reset-autoresponder"})
        row(w, dm);
    row("--rename-mailname", plus(dn, {{"old-mailname", K::Name}, {"new-mailname", K::Name}}));
    row("--set-mailbox-disk-quota", plus(dm, {{"disk-quota", K::Number}}));
    for (const char* w : {"--add-redirect", "--remove-redirect"}) row(w, plus(dm, {{"redirect-email", K::Address}}));
    for (const char* w : {"--add-alias", "--remove-alias"}) row(w, plus(dm, {{"alias", K::Name}}));
    row("--add-domain", plus(dn, {{"disk-quota", K::Number}}));
    for (const char* w : {"--remove-domain", "--turn-on-domain", "--turn-off-domain", "--add-badmailfrom",
                          "--remove-badmailfrom", "--set-reject", "--unset-reject"})
        row(w, dn);
    row("--set-domain-disk-quota", plus(dn, {{"disk-quota", K::Number}}));
    // A bounce phrase is free text made one line (its line breaks become
    // blanks), so only its domain is hostile.
    row("--set-bounce", dn);
    row("--set-catchall", plus(dn, {{"email", K::Address}}));
    for (const char* w : {"--add-whitelist", "--remove-whitelist"})
        row(w, {{"ip-address", K::Address4}, {"netmask", K::Number}});
    row("--set-maps-protection", {{"maps-zones", K::Zones}});
    row("--set-accounts-format", {{"account-format", K::Enum}});
    row("--set-max-letter-size", {{"size", K::Number}});
    row("--list-attachments", dm);
    row("--add-attachment", plus(dm, {{"file-name", K::Upload}, {"attachment-file-name", K::Attachment}}));
    row("--remove-attachment", plus(dm, {{"attachment-file-name", K::Attachment}}));
    row("--update-spf", {{"spf-behavior", K::Text}, {"spf-rules", K::Text}, {"spf-guess", K::Text}, {"spf-exp", K::Text}});
    row("--add-domain-alias", plus(dn, {{"domain-alias-name", K::Domain}}), {"--set-reject"});
    row("--add-domain-alias", plus(dn, {{"email", K::Address}}), {"--set-catchall"});
    row("--del-domain-alias", plus(dn, {{"domain-alias-name", K::Domain}}));
    row("--rename-domain-alias",
        plus(dn, {{"old-domain-alias-name", K::Domain}, {"new-domain-alias-name", K::Domain}}), {"--set-reject"});
    const std::vector<std::pair<std::string, Kind>> handler = {
        {"handler-name", K::Component}, {"handler-type", K::Enum}, {"handler-type-name", K::Component},
        {"hook", K::Hook}};
    row("--add-handler",
        plus(handler, {{"executable", K::Executable}, {"context", K::Text}, {"priority", K::Component}}));
    row("--update-handler",
        plus(handler, {{"executable", K::Executable}, {"context", K::Text}, {"priority", K::Component}}));
    for (const char* w : {"--remove-handler", "--disable-handler", "--enable-handler", "--check-handler"})
        row(w, handler);
    row("--set-domain-key", {{"domain-name", K::DomainList}, {"file-name", K::Upload}});
    row("--remove-domain-key", {{"domain-name", K::DomainList}});
    row("--set-mail-params", {{"poplock-time", K::Number}});
    for (const char* w : {"--start-service", "--stop-service", "--restart-service", "--reload-service",
                          "--status-service"})
        row(w, {{"mail-component", K::Enum}});
    // The update, enable and disable commands act on a handler that exists;
    // every other handler command gets a name that does not.
    for (Row& r : rows)
        if (r.word == "--update-handler" || r.word == "--enable-handler" || r.word == "--disable-handler" ||
            r.word == "--remove-handler" || r.word == "--check-handler") {
            r.good["handler-name"] = "spam";
            r.good["handler-type-name"] = "john@example.com";
        }
    return rows;
}

// A case: the arguments, its class, and what it shows.
struct Case {
    std::vector<std::string> args;
    Class cls;
    std::string what;
    bool link = false;         // a planted link case
    bool mayReplace = false;   // may succeed by replacing the link itself, never by following it
};

// Values that are good for the option after all: a number option takes a
// negative number (an unlimited quota), a list option splits at blanks.
bool skip(const Row& row, const std::string& option, Kind kind, const std::string& value) {
    // The zone list is split at blanks and commas, so its blanks separate
    // good names.
    if (kind == Kind::Zones && value.find_first_not_of(" \t,") == std::string::npos) return true;
    // The autoresponder commands and the handler keys take a list split at
    // commas and blanks.
    const bool list = row.word == "--set-autoresponder" || row.word == "--reset-autoresponder" ||
                      (option == "handler-type-name" && row.word != "--check-handler");
    if (!list) return false;
    if (value.empty()) return true;
    bool separated = false;
    for (unsigned char c : value) {
        if (c == '\n' || c == '\r') return false;
        separated = separated || c == ' ' || c == '\t' || c == ',';
    }
    return separated;
}

// Every option of every command gets hostile values of its kind: the first
// option of a kind all of them, later ones a rotating share, so each value
// meets several commands while the run stays short.
constexpr std::size_t kShare = 3;
std::vector<Case> valueCases() {
    std::vector<Case> out;
    std::map<Kind, std::size_t> seen;  // options of the kind so far
    for (const Row& row : commandRows()) {
        for (const auto& [option, kind] : row.options) {
            const auto values = valuesFor(kind);
            const std::size_t stride = (values.size() + kShare - 1) / kShare;
            const std::size_t turn = seen[kind]++;
            for (std::size_t i = 0; i < values.size(); ++i) {
                const auto& [cls, value] = values[i];
                if (turn > 0 && i % stride != turn % stride) continue;
                if (skip(row, option, kind, value)) continue;
                Case c{{row.word}, cls, row.word + " --" + option + "=" + printable(value)};
                c.args.insert(c.args.end(), row.flags.begin(), row.flags.end());
                for (const auto& [name, unused] : row.options)
                    c.args.push_back("--" + name + "=" + (name == option ? value : row.good.at(name)));
                out.push_back(c);
            }
        }
    }
    return out;
}

// Symbolic links planted where a command would write or remove, each
// pointing into kOutside; the command must refuse rather than follow it.
struct Plant {
    std::string link;
    std::string target;
};
const std::string kMary = kMailnames + "/" + kD + "/mary";
const std::vector<Plant> kPlants = {
    {kMailnames + "/linked.test", kOutside + "/home"},                 // a domain's mail names directory
    {kMary + "/.qmail", kOutside + "/qmail"},                          // a mail home's delivery file
    {kMary + "/Maildir", kOutside + "/Maildir"},                       // a mail home's Maildir
    {kMary + "/@attachments", kOutside + "/attachments"},              // the attachment store
    {kKeys + "/linked.test", kOutside + "/keys"},                      // a domain's key directory
    {kSpf + "/spfexp", kOutside + "/spfexp"},                          // an SPF file
    {kHandlers + "/before-queue/recipient/mary@example.com", kOutside + "/hooks"},  // a handler key directory
};

std::vector<Case> linkCases() {
    const std::string m = "--mailname=mary";
    const std::string d = "--domain-name=" + kD;
    const std::vector<std::vector<std::string>> commands = {
        {"--add-mailname", "--domain-name=linked.test", "--mailname=john"},
        {"--add-mailbox", "--domain-name=linked.test", "--mailname=john"},
        {"--set-domain-disk-quota", "--domain-name=linked.test", "--disk-quota=100"},
        {"--add-attachment", "--domain-name=linked.test", "--mailname=john", "--file-name=" + kUpload,
         "--attachment-file-name=b.txt"},
        {"--add-mailbox", d, m},
        {"--add-redirect", d, m, "--redirect-email=y@other.org"},
        {"--set-mailbox-disk-quota", d, m, "--disk-quota=100"},
        {"--add-attachment", d, m, "--file-name=" + kUpload, "--attachment-file-name=b.txt"},
        {"--remove-attachment", d, m, "--attachment-file-name=f.txt"},
        {"--set-domain-key", "--domain-name=linked.test", "--file-name=" + kUpload},
        {"--set-domain-key", "--domain-name=example.com,linked.test", "--file-name=" + kUpload},
        {"--update-spf", "--spf-exp=see it"},
        {"--add-handler", "--handler-name=virus", "--handler-type=recipient", "--handler-type-name=mary@example.com",
         "--executable=" + kAutoresponderHook, "--context=ctx", "--hook=before-queue", "--priority=20"},
    };
    std::vector<Case> out;
    for (const auto& args : commands) {
        std::string what = "link:";
        for (const std::string& a : args) what += " " + a;
        // An SPF file is replaced by rename, which puts a file in the
        // link's place.
        out.push_back({args, Traversal, what, true, args[0] == "--update-spf"});
    }
    return out;
}

class HostileInput : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        rc_ = std::make_unique<boxwarden::test::ToolOverride>("/etc/init.d/postfix",
                                                              "echo \"$*\" >> " + kRcCalls);
        populate();
    }
    void TearDown() override {
        rc_.reset();
        fs::remove_all(kScratch);
    }

    // The world every case runs on.
    void populate() {
        for (const std::string& dir : {kKeys, kSpf})
            for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
        fs::remove_all(kScratch);
        fs::create_directories(kOutside);
        for (const char* dir : {"/home/john/Maildir", "/Maildir", "/attachments", "/keys", "/hooks"})
            fs::create_directories(kOutside + dir);
        for (const char* file : {"/qmail", "/spfexp", "/attachments/f.txt", "/home/x", "/keys/x"})
            boxwarden::test::writeFile(kOutside + file, "outside\n");
        boxwarden::test::writeFile(kUpload, "KEY\n");
        fs::create_symlink(kOutside + "/qmail", kScratch + "/link");
        ASSERT_EQ(0, mkfifo((kScratch + "/fifo").c_str(), 0600));

        panel("INSERT INTO domains (id, name) VALUES (1, 'example.com');"
              "INSERT INTO domainaliases (name, dom_id) VALUES ('alias1.com', 1);"
              "INSERT INTO mail (id, mail_name, dom_id) VALUES (1, 'john', 1), (2, 'mary', 1);"
              "INSERT INTO mail_aliases (mn_id, alias) VALUES (1, 'jj')");
        ok({"--add-domain", "--domain-name=" + kD});
        for (const char* name : {"john", "mary"}) ok({"--add-mailname", "--domain-name=" + kD, std::string("--mailname=") + name});
        ok({"--add-mailbox", "--domain-name=" + kD, "--mailname=john"}, {{"KVO_PASSWORD", "pw"}});
        ok({"--add-alias", "--domain-name=" + kD, "--mailname=john", "--alias=jj"});
        ok({"--add-redirect", "--domain-name=" + kD, "--mailname=john", "--redirect-email=x@other.org"});
        ok({"--set-autoresponder", "--domain-name=" + kD, "--mailname=john"});
        addHandler("spam", "john@example.com");
        ok({"--set-domain-key", "--domain-name=" + kD, "--file-name=" + kUpload});
        boxwarden::test::writeFile(kUpload, "KEY\n");
        ok({"--add-domain-alias", "--domain-name=" + kD, "--domain-alias-name=alias1.com", "--set-reject"});
        ok({"--add-attachment", "--domain-name=" + kD, "--mailname=john", "--file-name=" + kUpload,
            "--attachment-file-name=a.txt"});
        ok({"--update-spf", "--spf-rules=include:spf.example.test", "--spf-exp=why"});
        ok({"--add-whitelist", "--ip-address=10.0.0.0", "--netmask=8"});
        ok({"--add-badmailfrom", "--domain-name=spam.test"});
        fs::remove(kRcCalls);

        fs::create_directories(kHandlers + "/before-queue/recipient");
        for (const Plant& p : kPlants) {
            fs::remove_all(p.link);
            fs::create_symlink(p.target, p.link);
        }
    }

    std::unique_ptr<boxwarden::test::ToolOverride> rc_;
};

// One error line on standard error (copied to standard output, which may go
// on with the help), printable, and a plain failure status (255 is the
// autoresponder commands' own). The plain-function layers' messages carry
// the system error on a line of their own: "System error N: text".
std::string badReport(const RunResult& r, bool link) {
    if (r.status == 0) return "status 0";
    if (r.status > 128 && r.status < 192) return "killed or hung (status " + std::to_string(r.status) + ")";
    const std::string::size_type eol = r.err.find('\n');
    // A link refused by a plain function is reported again by the manager
    // above it, as the exception that ends the run.
    const bool secondLine = eol != std::string::npos &&
                            (r.err.compare(eol + 1, 13, "System error ") == 0 ||
                             (link && r.err.compare(eol + 1, 13, "Fatal error: ") == 0)) &&
                            r.err.find('\n', eol + 1) == r.err.size() - 1;
    if (r.err.empty() || r.err.back() != '\n' || (eol != r.err.size() - 1 && !secondLine))
        return "not one error line: " + printable(r.err, 600);
    for (unsigned char c : r.err.substr(0, eol))
        if (c < 0x20 || c == 0x7f) return "control character in the error line: " + printable(r.err, 600);
    if (r.out.compare(0, r.err.size(), r.err) != 0) return "error line not on standard output";
    return "";
}

// What a binary file holds, as a reader sees it: the dump of a table, the
// rows of the credentials database. A rewrite with the same content may
// change the bytes but not this.
std::string contentOf(const std::string& path) {
    if (path == kAuthDb) return authDomains() + authRows();
    const std::string db = ".db";
    if (path.rfind(kTavro + "/", 0) == 0 && path.size() > db.size() &&
        path.compare(path.size() - db.size(), db.size(), db) == 0)
        return dumpText("hash:" + path.substr(0, path.size() - db.size()));
    return "";
}

// Entries under kOutside: what a followed link would change.
Fingerprint outside(const Fingerprint& all) {
    Fingerprint out;
    for (const auto& [path, line] : all)
        if (path.rfind(kOutside, 0) == 0) out[path] = line;
    return out;
}

TEST_F(HostileInput, RefusedWithOneLineAndNothingChanged) {
    std::vector<Case> cases = valueCases();
    for (Case& c : linkCases()) cases.push_back(c);

    std::string fullBefore;  // table dumps, credential and panel rows
    Fingerprint before;
    std::map<std::string, std::string> contents;  // path -> contentOf
    const auto baseline = [&] {
        fullBefore = snapshot();
        before = fingerprint();
        contents.clear();
        for (const auto& [path, line] : before)
            if (!contentOf(path).empty()) contents[path] = contentOf(path);
    };
    baseline();
    std::array<int, kClasses> tried{}, changed{}, badMessage{};
    int links = 0, linkChanged = 0, linkBad = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args = {"/usr/bin/timeout", "-s", "KILL", "20", BOXWARDEN_BIN};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = boxwarden::test::runProgram(
            args, {{"KVO_PASSWORD", "pw2"}, {"KVO_CRYPTED_PASSWORD", boxwarden::test::kUnset}});
        ++(c.link ? links : tried[c.cls]);
        Fingerprint after = fingerprint();
        // Binary files whose bytes differ but whose content does not.
        for (auto& [path, line] : after) {
            auto old = before.find(path);
            if (old == before.end() || old->second == line) continue;
            const std::string now = contentOf(path);
            if (now.empty()) continue;
            auto kept = contents.find(path);
            if (kept == contents.end()) continue;
            if (kept->second == now) old->second = line;
        }
        const bool replacedOnly = c.mayReplace && r.status == 0 && outside(after) == outside(before);
        // A link case may also end well by doing nothing at all.
        const bool nothingDone = c.link && r.status == 0 && after == before;
        const std::string bad = replacedOnly || nothingDone ? "" : badReport(r, c.link);
        if (!bad.empty()) {
            ++(c.link ? linkBad : badMessage[c.cls]);
            ADD_FAILURE() << c.what << "\n  " << bad;
        }
        if (after != before) {
            if (!replacedOnly) {
                ++(c.link ? linkChanged : changed[c.cls]);
                ADD_FAILURE() << c.what << " changed:\n" << difference(before, after) << printable(r.err);
            }
            // The next case starts from the world again.
            TearDown();
            SetUp();
            baseline();
        }
    }
    EXPECT_EQ(fullBefore, snapshot());

    int all = links, allChanged = linkChanged, allBad = linkBad;
    std::printf("hostile input: cases tried / changed anything / bad report (status 0, no single error line), "
                "by class\n");
    for (int c = 0; c < kClasses; ++c) {
        if (!tried[c]) continue;
        std::printf("  %-26s %4d / %d / %d\n", kClassNames[c], tried[c], changed[c], badMessage[c]);
        all += tried[c];
        allChanged += changed[c];
        allBad += badMessage[c];
    }
    std::printf("  %-26s %4d / %d / %d\n", "planted symbolic link", links, linkChanged, linkBad);
    std::printf("  %-26s %4d / %d / %d\n", "all", all, allChanged, allBad);
}

}  // namespace
}  // namespace cmdtest
