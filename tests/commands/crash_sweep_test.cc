// Every writing command killed at its own system calls, one kill point
// after another, in a populated world: what the kill leaves must stay
// readable, and the same command run again must leave the world an
// uninterrupted run leaves. By default the ten most used commands at every
// fifth point; BOXWARDEN_CRASH_SWEEP=all takes every writing command and
// BOXWARDEN_CRASH_STEP=1 every point (scripts/crash-sweep.sh runs both).
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/crash_sweep.h"

namespace cmdtest {
namespace {

::testing::Environment* const panelDatabase = ::testing::AddGlobalTestEnvironment(new PanelDatabase);

struct SweepCase {
    std::string name;    // the test's name
    bool everyRun;       // among the ten the test command sweeps
    std::string panel;   // the panel's own change, made before the command as the panel does
    std::vector<std::string> args;
    Env env;
};

std::ostream& operator<<(std::ostream& out, const SweepCase& c) { return out << c.args.at(0); }

std::vector<std::string> mailArgs(const std::string& command, const std::string& domain, const std::string& name,
                                  std::vector<std::string> more = {}) {
    std::vector<std::string> args = {command, "--domain-name=" + domain, "--mailname=" + name};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

const std::vector<SweepCase>& allCases() {
    static const std::vector<SweepCase> cases = {
        // The ten most used.
        {"add_domain", true, "INSERT INTO domains (id, name) VALUES (4, 'new.test')",
         {"--add-domain", "--domain-name=new.test"}, {}},
        {"remove_domain", true, "", {"--remove-domain", "--domain-name=example.com"}, {}},
        {"add_mailname", true, "INSERT INTO mail (id, mail_name, dom_id) VALUES (4, 'newbie', 1)",
         mailArgs("--add-mailname", "example.com", "newbie", {"--disk-quota=800000"}), {}},
        {"rename_mailname", true, "UPDATE mail SET mail_name = 'johnny' WHERE id = 1",
         {"--rename-mailname", "--domain-name=example.com", "--old-mailname=john", "--new-mailname=johnny"}, {}},
        {"remove_mailname", true, "", mailArgs("--remove-mailname", "example.com", "john"), {}},
        {"add_mailbox", true, "", mailArgs("--add-mailbox", "example.com", "mary"), {{"KVO_PASSWORD", "secret"}}},
        {"add_alias", true, "INSERT INTO mail_aliases (mn_id, alias) VALUES (1, 'jo')",
         mailArgs("--add-alias", "example.com", "john", {"--alias=jo"}), {}},
        {"add_redirect", true, "", mailArgs("--add-redirect", "example.com", "john", {"--redirect-email=y@remote.test"}),
         {}},
        {"add_domain_alias", true, "INSERT INTO domainaliases (name, dom_id) VALUES ('alias2.com', 1)",
         {"--add-domain-alias", "--domain-name=example.com", "--domain-alias-name=alias2.com", "--set-reject"}, {}},
        {"rename_domain_alias", true, "UPDATE domainaliases SET name = 'alias3.com' WHERE name = 'alias1.com'",
         {"--rename-domain-alias", "--domain-name=example.com", "--old-domain-alias-name=alias1.com",
          "--new-domain-alias-name=alias3.com", "--set-reject"},
         {}},
        // More writing commands, taken with BOXWARDEN_CRASH_SWEEP=all.
        {"update_handler", false, "",
         {"--update-handler", "--handler-name=spam", "--handler-type=recipient",
          "--handler-type-name=john@example.com", "--executable=/opt/kvo/handlers/hooks/autoresponder",
          "--context=ctx2", "--hook=before-queue", "--priority=20"},
         {}},
    };
    return cases;
}

std::vector<SweepCase> sweptCases() {
    const char* set = std::getenv("BOXWARDEN_CRASH_SWEEP");
    const bool all = set && std::string(set) == "all";
    std::vector<SweepCase> out;
    for (const SweepCase& c : allCases())
        if (all || c.everyRun) out.push_back(c);
    return out;
}

size_t step();

// The kill points: every step-th call, or the ones BOXWARDEN_CRASH_POINTS
// lists ("12,40"), for looking at one point at a time.
std::vector<size_t> points(size_t calls) {
    std::vector<size_t> out;
    if (const char* listed = std::getenv("BOXWARDEN_CRASH_POINTS")) {
        std::istringstream in(listed);
        for (std::string p; std::getline(in, p, ',');)
            if (std::stoul(p) >= 1 && std::stoul(p) <= calls) out.push_back(std::stoul(p));
        return out;
    }
    for (size_t p = 1; p <= calls; p += step()) out.push_back(p);
    return out;
}

size_t step() {
    const char* s = std::getenv("BOXWARDEN_CRASH_STEP");
    return s ? std::max(1, std::atoi(s)) : 5;
}

// example.com (quota limits, the domain alias alias1.com, a DomainKeys key)
// with john (mailbox, quota, the mail alias jj, an autoresponder and a
// handler) and mary (a redirect, no mailbox); other.test with bob, whose
// catch-all points across domains to john; spare.test empty.
class CrashSweep : public CommandsTest, public ::testing::WithParamInterface<SweepCase> {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        for (const auto& entry : fs::directory_iterator("/etc/domainkeys")) fs::remove_all(entry.path());
        panel("INSERT INTO Limits (id, limit_name, value) VALUES (10, 'mbox_quota', '5000000');"
              "INSERT INTO domains (id, name, limits_id) VALUES (1, 'example.com', 10), (2, 'other.test', NULL),"
              " (3, 'spare.test', NULL);"
              "INSERT INTO domainaliases (name, dom_id) VALUES ('alias1.com', 1);"
              "INSERT INTO mail (id, mail_name, dom_id) VALUES (1, 'john', 1), (2, 'mary', 1), (3, 'bob', 2);"
              "INSERT INTO mail_aliases (mn_id, alias) VALUES (1, 'jj')");
        for (const char* domain : {"example.com", "other.test", "spare.test"})
            ok({"--add-domain", std::string("--domain-name=") + domain});
        ok({"--add-domain-alias", "--domain-name=example.com", "--domain-alias-name=alias1.com", "--set-reject"});
        ok(mailArgs("--add-mailname", "example.com", "john"));
        ok(mailArgs("--add-mailname", "example.com", "mary"));
        ok(mailArgs("--add-mailname", "other.test", "bob"));
        ok(mailArgs("--add-mailbox", "example.com", "john"), {{"KVO_PASSWORD", "pw"}});
        ok(mailArgs("--add-mailbox", "other.test", "bob"), {{"KVO_CRYPTED_PASSWORD", "$1$salt$hash"}});
        ok(mailArgs("--set-mailbox-disk-quota", "example.com", "john", {"--disk-quota=500000"}));
        ok(mailArgs("--add-alias", "example.com", "john", {"--alias=jj"}));
        ok(mailArgs("--add-redirect", "example.com", "mary", {"--redirect-email=x@remote.test"}));
        ok(mailArgs("--set-autoresponder", "example.com", "john"));
        addHandler("spam", "john@example.com");
        ok({"--set-catchall", "--domain-name=other.test", "--email=john@example.com"});
        boxwarden::test::writeFile("/tmp/key.pem", "KEY\n");
        ok({"--set-domain-key", "--domain-name=example.com", "--file-name=/tmp/key.pem"});
        boxwarden::test::writeFile(home("john") + "/Maildir/new/1.msg", "Subject: kept\n\nbody\n");
    }

    static std::string home(const std::string& mailname) { return kMailnames + "/example.com/" + mailname; }
};

TEST_P(CrashSweep, EveryKillPointStaysReadableAndTheRerunConverges) {
    const SweepCase& c = GetParam();
    if (!c.panel.empty()) panel(c.panel);
    crash::saveWorld();
    const auto before = crash::textFiles();

    const crash::Recording rec = crash::record(c.args, c.env);
    ASSERT_EQ(0, rec.result.status) << rec.result.err;
    ASSERT_FALSE(rec.calls.empty());
    const std::string expected = crash::world();
    const auto after = crash::textFiles();
    const std::set<std::string> known = crash::paths();
    // A rerun of the completed change: its answer is the one a rerun after a
    // kill late in the run may also give, and it changes nothing.
    const RunResult completed = run(c.args, c.env);
    ASSERT_EQ("", crash::difference(expected, crash::world())) << "a rerun of the completed change changed the world";

    size_t tried = 0, notReached = 0, unreadable = 0, diverged = 0, leftTemporaries = 0;
    std::string failures;
    auto failure = [&](size_t point, const std::string& what) {
        if (failures.size() < 60000)
            failures += "kill at call " + std::to_string(point) + " (" + rec.calls[point - 1] + "): " + what + "\n";
    };
    for (size_t point : points(rec.calls.size())) {
        crash::restoreWorld();
        ++tried;
        if (!crash::runKilledAt(c.args, c.env, rec, point)) ++notReached;
        // A kill that changed nothing leaves the starting world, from which
        // the recorded run is the rerun.
        if (crash::unchanged()) continue;
        const std::vector<std::string> bad = crash::unreadable(before, after);
        if (!bad.empty()) {
            ++unreadable;
            std::string text;
            for (const std::string& b : bad) text += "\n    " + b;
            failure(point, "unreadable:" + text);
        }
        const RunResult r = run(c.args, c.env);
        const bool answered = (r.status == rec.result.status && r.err == rec.result.err) ||
                              (r.status == completed.status && r.err == completed.err);
        const std::string diff = crash::difference(expected, crash::world());
        if (!answered || !diff.empty()) {
            ++diverged;
            failure(point, "rerun exit " + std::to_string(r.status) + " [" + r.err + "]\n" + diff);
        }
        const std::vector<std::string> temporaries = crash::temporaries(known);
        if (!temporaries.empty()) {
            ++leftTemporaries;
            failure(point, "temporary files left after the rerun: " + temporaries.front());
        }
    }
    std::printf("crash sweep %s: %zu system calls, %zu kill points (every %zu), %zu not reached, "
                "%zu unreadable, %zu did not converge, %zu left temporary files; a rerun of the completed "
                "change exits %d %s\n",
                c.args[0].c_str(), rec.calls.size(), tried, step(), notReached, unreadable, diverged,
                leftTemporaries, completed.status, completed.err.c_str());
    EXPECT_EQ(0u, unreadable);
    EXPECT_EQ(0u, diverged);
    EXPECT_EQ(0u, leftTemporaries);
    EXPECT_EQ("", failures);
}

INSTANTIATE_TEST_SUITE_P(Commands, CrashSweep, ::testing::ValuesIn(sweptCases()),
                         [](const ::testing::TestParamInfo<SweepCase>& info) { return info.param.name; });

}  // namespace
}  // namespace cmdtest
