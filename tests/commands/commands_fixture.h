// The world the mail commands work on, reset before every test: empty lookup
// tables, an empty mail names directory and handler tree, a fresh
// credentials database and empty panel tables on the binary's one MariaDB
// server. Helpers look at the result without going through the code under
// test: postmap -s dumps, the sqlite3 tool, a walk of the file trees.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "postfix/postmap_fixture.h"
#include "support/mariadb.h"
#include "support/sandbox_env.h"

namespace cmdtest {

namespace fs = std::filesystem;
using boxwarden::test::PanelDatabase;
using boxwarden::test::RunResult;
using Records = std::map<std::string, std::string>;
using Env = std::map<std::string, std::string>;

inline const std::string kTavro = "/var/spool/postfix/tavro";
inline const std::string kVirtual = "hash:" + kTavro + "/virtual";
inline const std::string kVirtualDomains = "hash:" + kTavro + "/virtual_domains";
inline const std::string kVmailbox = "hash:" + kTavro + "/vmailbox";
inline const std::string kAliases = "hash:" + kTavro + "/aliases";
inline const std::string kAuthDb = kTavro + "/passwd.db";
inline const std::string kMailnames = "/var/qmail/mailnames";
inline const std::string kHandlers = "/opt/kvo/handlers";
inline const std::string kAutoresponderHook = kHandlers + "/hooks/autoresponder";

// The six role addresses of a domain, as virtual records.
inline Records standardAddresses(const std::string& domain) {
    Records r;
    for (const char* local : {"postmaster", "mailer-daemon", "root", "anonymous", "drweb", "kluser"})
        r[std::string(local) + "@" + domain] = std::string(local) + "@localhost.localdomain";
    return r;
}

inline Records merged(Records a, const Records& b) {
    a.insert(b.begin(), b.end());
    return a;
}

inline std::string sqlite(const std::string& query) {
    RunResult r = boxwarden::test::runProgram({"/usr/bin/sqlite3", "-separator", " ", kAuthDb, query});
    if (r.status != 0) throw std::runtime_error("sqlite3: " + r.err);
    return r.out;
}

// One line per mailbox: "name@domain plain crypted status" ("-" for NULL).
inline std::string authRows() {
    return sqlite(
        "SELECT u.name || '@' || d.name, coalesce(u.userPassword, '-'), coalesce(u.cmusaslsecretPLAIN, '-'), "
        "u.status FROM users u JOIN domains d ON d.id = u.dom_id ORDER BY 1");
}

// One line per domain row: "name status".
inline std::string authDomains() { return sqlite("SELECT name, status FROM domains ORDER BY 1"); }

inline std::string ownerOf(const struct stat& st) {
    const struct passwd* pw = getpwuid(st.st_uid);
    const struct group* gr = getgrgid(st.st_gid);
    return std::string(pw ? pw->pw_name : "?") + ":" + (gr ? gr->gr_name : "?");
}

// Every entry under root, sorted: path, mode, owner and the content of
// small regular files or the target of links.
inline std::string tree(const std::string& root) {
    std::vector<std::string> lines;
    if (!fs::exists(root)) return "(no " + root + ")\n";
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        lstat(it->path().c_str(), &st);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
        std::string line = it->path().string() + " " + mode + " " + ownerOf(st);
        if (S_ISLNK(st.st_mode))
            line += " -> " + fs::read_symlink(it->path()).string();
        else if (S_ISREG(st.st_mode) && st.st_size < 4096)
            line += " [" + boxwarden::test::readFile(it->path()) + "]";
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

inline std::string dumpText(const std::string& table) {
    std::string out = table + ":\n";
    for (const auto& [k, v] : boxwarden::test::dumpTable(table)) out += "  " + k + " " + v + "\n";
    return out;
}

// Everything a command may change, as one text.
inline std::string snapshot() {
    return tree(kMailnames) + tree(kHandlers) + dumpText(kVirtual) + dumpText(kVirtualDomains) +
           dumpText(kVmailbox) + dumpText(kAliases) + "auth domains:\n" + authDomains() + "auth users:\n" +
           authRows() + "panel:\n" + PanelDatabase::sql("SELECT * FROM domains; SELECT * FROM domainaliases; "
                                                      "SELECT * FROM mail; SELECT * FROM mail_aliases;");
}

// A registered handler as the tree says: "template type key hook enabled|disabled".
inline std::vector<std::string> handlers() {
    std::vector<std::string> out;
    const std::string info = kHandlers + "/info";
    if (!fs::exists(info)) return out;
    for (const auto& entry : fs::directory_iterator(info)) {
        const std::string name = entry.path().filename();
        const std::string tmpl = name.substr(name.find('-') + 1, name.rfind('-') - name.find('-') - 1);
        auto param = [&](const std::string& file) {
            std::string text = boxwarden::test::readFile(entry.path() / file);
            while (!text.empty() && text.back() == '\n') text.pop_back();
            return text;
        };
        const std::string type = param("handler-type");
        const std::string hook = param("hook");
        const std::string key = type == "global" ? "-" : param(type);
        const std::string hookDir = kHandlers + "/" + hook + "/" + (type == "global" ? type : type + "/" + key);
        const bool enabled = fs::exists(hookDir + "/" + name);
        out.push_back(tmpl + " " + type + " " + key + " " + hook + " " +
                      (enabled ? "enabled" : "disabled"));
    }
    std::sort(out.begin(), out.end());
    return out;
}

class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        PanelDatabase::clear();
        for (const auto& entry : fs::directory_iterator(kMailnames)) fs::remove_all(entry.path());
        fs::remove_all(kHandlers);
        // What the installation provides: the info directory and the hook
        // program the autoresponder handlers point to.
        fs::create_directories(kHandlers + "/info");
        fs::create_directories(kHandlers + "/hooks");
        boxwarden::test::writeFile(kAutoresponderHook, "#!/bin/sh\nexit 0\n");
        chmod(kAutoresponderHook.c_str(), 0755);
        for (const std::string& table : {kVirtual, kVirtualDomains, kVmailbox, kAliases})
            boxwarden::test::makeTable(table.substr(5), "");
        fs::remove(kAuthDb);
        const RunResult r = boxwarden::test::runProgram({BOXWARDEN_AUTHDB, kAuthDb});
        ASSERT_EQ(0, r.status) << r.err;
    }

    static RunResult run(const std::vector<std::string>& args, const Env& env = {}) {
        Env full = {{"KVO_PASSWORD", boxwarden::test::kUnset}, {"KVO_CRYPTED_PASSWORD", boxwarden::test::kUnset}};
        for (const auto& [k, v] : env) full[k] = v;
        return boxwarden::test::runBoxwarden(args, full);
    }
    // Runs and expects status 0 with nothing on either stream.
    static void ok(const std::vector<std::string>& args, const Env& env = {}) {
        const RunResult r = run(args, env);
        EXPECT_EQ(0, r.status) << args[0] << "\n" << r.err;
        EXPECT_EQ("", r.err) << args[0];
    }
    static void panel(const std::string& sql) { PanelDatabase::sql(sql); }
    static Records table(const std::string& name) { return boxwarden::test::dumpTable(name); }

    // Adds a recipient handler through the handler command, as the panel does.
    static void addHandler(const std::string& tmpl, const std::string& key, const std::string& hook = "before-queue") {
        ok({"--add-handler", "--handler-name=" + tmpl, "--handler-type=recipient", "--handler-type-name=" + key,
            "--executable=" + kAutoresponderHook, "--context=ctx", "--hook=" + hook, "--priority=10"});
    }
};

}  // namespace cmdtest
