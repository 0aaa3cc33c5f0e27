// Real mail through what boxwarden writes. The panel database is changed
// first, as the panel does, then the built boxwarden runs; a real Postfix
// (config/postfix-virtual.cf) and a real Dovecot (config/dovecot.conf) in the
// sandbox then take mail on 127.0.0.1:25 from 127.0.0.2, outside mynetworks,
// and logins on 127.0.0.1:143. Each test uses domains of its own; every wait
// is bounded.
#include <gtest/gtest.h>

#include "e2e/mail_flow.h"

namespace {

using namespace e2e::flow;

::testing::Environment* const panelDatabase = ::testing::AddGlobalTestEnvironment(new PanelDatabase);
::testing::Environment* const mailServers = ::testing::AddGlobalTestEnvironment(new MailServers);

// A mailbox takes mail for its own address, its mail alias and the same two
// names at a domain alias; the owner logs in with the panel's password and
// sees all of it, and so does each alias address, which has the same
// password in the credentials database.
TEST_F(MailFlow, MailboxAliasAndDomainAliasReachTheMailbox) {
    addDomain(1, "example.com");
    addMailbox(1, 1, "example.com", "alice", "wonder1and");
    panel("INSERT INTO mail_aliases (mn_id, alias) VALUES (1, 'info')");
    ok({"--add-alias", "--domain-name=example.com", "--mailname=alice", "--alias=info"});
    panel("INSERT INTO domainaliases (name, dom_id) VALUES ('example.net', 1)");
    ok({"--add-domain-alias", "--domain-name=example.com", "--domain-alias-name=example.net", "--set-reject"});

    for (const std::string to : {"alice@example.com", "info@example.com", "alice@example.net", "info@example.net"}) {
        expectRcpt(250, to);
        send(to, "to " + to);
        expectLanded("example.com", "alice", "to " + to);
    }
    for (const std::string to : {"nobody@example.com", "nobody@example.net"}) expectRcpt(550, to);

    for (const std::string user : {"alice@example.com", "info@example.com", "alice@example.net", "info@example.net"}) {
        Imap imap;
        ASSERT_TRUE(imap.login(user, "wonder1and")) << user << "\n" << cmdtest::authRows();
        EXPECT_EQ("to alice@example.com\nto info@example.com\nto alice@example.net\nto info@example.net\n",
                  imap.inboxSubjects())
            << user;
    }
    EXPECT_FALSE(canLogIn("alice@example.com", "wrong"));
    // Only alice's own mail home exists: the alias logins made none.
    EXPECT_EQ(std::vector<fs::path>{cmdtest::kMailnames + "/example.com"},
              std::vector<fs::path>(fs::directory_iterator(cmdtest::kMailnames), fs::directory_iterator()));
    EXPECT_EQ(std::vector<fs::path>{cmdtest::kMailnames + "/example.com/alice"},
              std::vector<fs::path>(fs::directory_iterator(cmdtest::kMailnames + "/example.com"),
                                    fs::directory_iterator()));
}

// Mail for an address that does not exist goes to the catch-all target, to
// the bounce program as one unchanged argument, or is refused at RCPT time;
// the domain alias follows its domain.
TEST_F(MailFlow, UnknownAddressesFollowCatchAllBounceAndReject) {
    addDomain(2, "shop.test");
    addMailbox(2, 2, "shop.test", "bob", "b0bspass");
    panel("INSERT INTO domainaliases (name, dom_id) VALUES ('shop.example', 2)");
    ok({"--add-domain-alias", "--domain-name=shop.test", "--domain-alias-name=shop.example", "--set-reject"});

    ok({"--set-catchall", "--domain-name=shop.test", "--email=bob@shop.test"});
    for (const std::string to : {"nobody@shop.test", "nobody@shop.example"}) {
        expectRcpt(250, to);
        send(to, "caught " + to);
        expectLanded("shop.test", "bob", "caught " + to);
    }

    const std::string phrase = "Sorry, \"nobody\" | here: $HOME, `id`, $(id) 'gone' & back\\slash";
    ok({"--set-bounce", "--domain-name=shop.test", "--phrase=" + phrase});
    fs::remove(kBounceCalls);
    // The catch-all is replaced: once the bounce is in force nothing more
    // reaches bob, so wait for the bounce program rather than for RCPT.
    ASSERT_TRUE(eventually([&] {
        send("nobody@shop.test", "bounced");
        return eventually([] { return fs::exists(kBounceCalls); }, 3);
    })) << readFile(kPostfixLog);
    // The first call (a retry after a slow delivery may have added another).
    const std::string call = "1\n[" + phrase + "]\n";
    EXPECT_EQ(call, readFile(kBounceCalls).substr(0, call.size()));
    EXPECT_FALSE(landedIn("shop.test", "bob", "bounced"));

    ok({"--set-reject", "--domain-name=shop.test"});
    for (const std::string to : {"nobody@shop.test", "nobody@shop.example"}) expectRcpt(550, to);
    expectRcpt(250, "bob@shop.test");
}

// After --set-password only the new password logs in, whether the panel
// passed it in clear or already encrypted; after
// --rename-mailname the new name logs in and finds the old mail, new mail
// arrives under the new name and the old address is unknown.
TEST_F(MailFlow, PasswordChangeAndRename) {
    addDomain(3, "rename.test");
    addMailbox(3, 3, "rename.test", "carol", "first-pass");
    EXPECT_TRUE(canLogIn("carol@rename.test", "first-pass"));
    ok({"--set-password", "--domain-name=rename.test", "--mailname=carol"}, "second-pass");
    EXPECT_FALSE(canLogIn("carol@rename.test", "first-pass"));
    EXPECT_TRUE(canLogIn("carol@rename.test", "second-pass"));
    // "third-pass" as SHA-512 and MD5 crypt strings.
    for (const std::string crypted : {"$6$boxwarden$1J7P9VXgwerggTiBcfgI.nY2ZlagoDQy1KVsusPp.r0McRSS5Ipdr3lxi."
                                      "a3MUTVZW4khlnZHCC/.8h8q7.qG/",
                                      "$1$bw$oBHyoesgUS0i7nJyhghcI0"}) {
        ok({"--set-password", "--domain-name=rename.test", "--mailname=carol"}, crypted);
        EXPECT_TRUE(canLogIn("carol@rename.test", "third-pass")) << crypted;
        EXPECT_FALSE(canLogIn("carol@rename.test", crypted)) << crypted;
    }
    ok({"--set-password", "--domain-name=rename.test", "--mailname=carol"}, "second-pass");

    expectRcpt(250, "carol@rename.test");
    send("carol@rename.test", "before the rename");
    expectLanded("rename.test", "carol", "before the rename");

    // The panel passes the password along when the renamed name has a mailbox.
    panel("UPDATE mail SET mail_name = 'caroline' WHERE id = 3");
    ok({"--rename-mailname", "--domain-name=rename.test", "--old-mailname=carol", "--new-mailname=caroline"},
       "second-pass");
    Imap imap;
    ASSERT_TRUE(imap.login("caroline@rename.test", "second-pass")) << cmdtest::authRows();
    EXPECT_EQ("before the rename\n", imap.inboxSubjects());
    EXPECT_FALSE(canLogIn("carol@rename.test", "second-pass"));

    expectRcpt(550, "carol@rename.test");
    expectRcpt(250, "caroline@rename.test");
    send("caroline@rename.test", "after the rename");
    expectLanded("rename.test", "caroline", "after the rename");
    EXPECT_FALSE(fs::exists(cmdtest::kMailnames + "/rename.test/carol"));
}

// A removed mailbox cannot log in; a removed mail name is unknown; a removed
// domain, and a turned-off one, is not ours any more and is refused as
// relaying to an outside client (deferred, by Postfix's default
// smtpd_relay_restrictions); turning the domain on brings it back.
TEST_F(MailFlow, RemovalsAndTurnedOffDomainsRefuseMailAndLogins) {
    addDomain(4, "gone.test");
    addMailbox(4, 4, "gone.test", "dave", "dave-pass");
    addMailbox(5, 4, "gone.test", "erin", "erin-pass");
    expectRcpt(250, "erin@gone.test");

    ok({"--turn-off-domain", "--domain-name=gone.test"});
    expectRcpt(454, "dave@gone.test");
    EXPECT_FALSE(canLogIn("dave@gone.test", "dave-pass"));
    ok({"--turn-on-domain", "--domain-name=gone.test"});
    expectRcpt(250, "dave@gone.test");
    EXPECT_TRUE(canLogIn("dave@gone.test", "dave-pass"));

    ok({"--remove-mailbox", "--domain-name=gone.test", "--mailname=dave"});
    EXPECT_FALSE(canLogIn("dave@gone.test", "dave-pass"));

    ok({"--remove-mailname", "--domain-name=gone.test", "--mailname=erin"});
    panel("DELETE FROM mail WHERE id = 5");
    expectRcpt(550, "erin@gone.test");
    EXPECT_FALSE(canLogIn("erin@gone.test", "erin-pass"));
    EXPECT_FALSE(fs::exists(cmdtest::kMailnames + "/gone.test/erin"));

    ok({"--remove-domain", "--domain-name=gone.test"});
    panel("DELETE FROM mail WHERE dom_id = 4; DELETE FROM domains WHERE id = 4");
    expectRcpt(454, "dave@gone.test");
    EXPECT_NE(std::string::npos, readFile(kPostfixLog).find("<dave@gone.test>: Relay access denied"));
}

// A black-listed sender domain is refused; a letter over the size limit is
// refused when its data ends; both are lifted again.
TEST_F(MailFlow, BlackListedSenderAndLetterSize) {
    addDomain(6, "limits.test");
    addMailbox(6, 6, "limits.test", "fred", "fred-pass");
    expectRcpt(250, "fred@limits.test", "spammer@spam.test");

    ok({"--add-badmailfrom", "--domain-name=spam.test"});
    expectRcpt(554, "fred@limits.test", "spammer@spam.test");
    expectRcpt(250, "fred@limits.test");
    ok({"--remove-badmailfrom", "--domain-name=spam.test"});
    expectRcpt(250, "fred@limits.test", "spammer@spam.test");

    const RunResult before = run({"--get-max-letter-size"});
    const std::size_t reloadsBefore = reloads();
    ok({"--set-max-letter-size", "--size=4000"});
    EXPECT_TRUE(eventually([&] { return reloads() > reloadsBefore; })) << readFile(kPostfixLog);
    const std::string big(6000, 'x');
    SmtpOutcome o;
    EXPECT_TRUE(eventually([&] {
        o = sendMail(Message{kOutsider, {"fred@limits.test"}, "too big", big + "\n"});
        return o.data == 552;
    })) << o.transcript;
    send("fred@limits.test", "small enough");
    expectLanded("limits.test", "fred", "small enough");
    EXPECT_FALSE(landedIn("limits.test", "fred", "too big"));

    std::string size = before.out;
    while (!size.empty() && (size.back() == '\n' || size.back() == ' ')) size.pop_back();
    ok({"--set-max-letter-size", "--size=" + size});
}

// The mail service on the live server: --stop-service stops Postfix and mail
// is refused, --status-service tells it, --start-service brings it back;
// stopping smtp closes port 25 once Postfix has reloaded. Runs last: it
// leaves Postfix as it found it.
TEST_F(MailFlow, ServiceControlStopsAndStartsMail) {
    addDomain(7, "service.test");
    addMailbox(7, 7, "service.test", "gina", "gina-pass");
    expectRcpt(250, "gina@service.test");

    ok({"--stop-service", "--mail-component=mta"});
    EXPECT_EQ(-1, rcptCode(kOutsider, "gina@service.test"));
    EXPECT_EQ("mta is stopped\n", run({"--status-service", "--mail-component=mta"}).out);
    ok({"--start-service", "--mail-component=mta"});
    EXPECT_TRUE(eventually([] { return run({"--status-service", "--mail-component=mta"}).out == "mta is running\n"; }));
    expectRcpt(250, "gina@service.test");
    send("gina@service.test", "after the restart");
    expectLanded("service.test", "gina", "after the restart");

    const std::size_t reloadsBefore = reloads();
    ok({"--stop-service", "--mail-component=smtp"});
    EXPECT_TRUE(eventually([&] { return reloads() > reloadsBefore; })) << readFile(kPostfixLog);
    EXPECT_TRUE(eventually([] { return rcptCode(kOutsider, "gina@service.test") == -1; }));
    ok({"--start-service", "--mail-component=smtp"});
    EXPECT_TRUE(eventually([&] { return reloads() > reloadsBefore + 1; })) << readFile(kPostfixLog);
    expectRcpt(250, "gina@service.test");
    send("gina@service.test", "smtp is back");
    expectLanded("service.test", "gina", "smtp is back");
}

}  // namespace
