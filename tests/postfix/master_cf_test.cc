// master.cf services: Debian's own master.cf through the parser, and the
// module manager moving entries between the sandbox's /etc/postfix/master.cf
// and the disabled set.
#include "postfix/master_cf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "postfix/errors.h"
#include "postfix/services.h"
#include "postmap_fixture.h"

namespace pf = tavro::mail::postfix;
using namespace boxwarden::test;
using boost::logic::indeterminate;
using pf::ModuleType;

namespace {

// kMasterCf is the live file the module manager reads and writes; kDebianMasterCf is the
// distribution's shipped file, used as a parser sample.
const std::string kMasterCf = "/etc/postfix/master.cf";
const std::string kDebianMasterCf = "/usr/share/postfix/master.cf.dist";

// Returns 0 when stat fails. Comparing inodes before and after a store shows whether the file was
// replaced, which comparing contents cannot.
ino_t inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Returns the error message, or an empty string when the text loads, so cases compare plain
// strings. The scratch file is left in place.
std::string parseError(const std::string& text) {
    writeFile("/tmp/master.cf", text);
    pf::MasterCfContent content;
    try {
        pf::loadMasterCf("/tmp/master.cf", content);
    } catch (const pf::PostfixConfigurationError& e) {
        return e.what();
    }
    return "";
}

// Loading and storing the shipped file must reproduce it exactly, plus one newline.
TEST(MasterCf, DebiansOwnFileRoundTrips) {
    const std::string original = readFile(kDebianMasterCf);
    ASSERT_FALSE(original.empty());
    pf::MasterCfContent content;
    pf::loadMasterCf(kDebianMasterCf, content);
    pf::storeMasterCf("/tmp/master.cf", content);
    // The final newline is followed by one more (empty) element, which is
    // written back with a newline of its own.
    EXPECT_EQ(readFile("/tmp/master.cf"), original + "\n");

    // getModule returns a pair: the parsed entry and its raw text. isUnprivileged is a
    // three-valued boolean and stays indeterminate for this entry, while isPrivate is a plain
    // false.
    const pf::ModuleInfo postlog = content.getModule("postlog", ModuleType::unixDgram).first;
    EXPECT_EQ(postlog.args, std::vector<std::string>{"postlogd"});
    EXPECT_EQ(postlog.maxproc, 1);
    EXPECT_TRUE(!postlog.isPrivate);
    EXPECT_TRUE(indeterminate(postlog.isUnprivileged));
    const pf::ModuleInfo tlsmgr = content.getModule("tlsmgr", ModuleType::unix).first;
    // wakeupConditional reflects the "?" suffix on the wake-up column, as the "60?" written at the
    // end of StoresOnlyWhatChanged shows.
    EXPECT_EQ(tlsmgr.wakeup, 1000);
    EXPECT_TRUE(tlsmgr.wakeupConditional);
    // Entries are keyed by name and type together, so two smtp entries coexist.
    EXPECT_TRUE(content.hasModule("smtp", ModuleType::inet));
    EXPECT_TRUE(content.hasModule("smtp", ModuleType::unix)) << "same name, other type: another entry";
    // The raw text keeps the continuation line with its original spacing, while args gains the
    // continuation's words after the command.
    const auto relay = content.getModule("relay", ModuleType::unix);
    EXPECT_EQ(relay.second, "relay     unix  -       -       y       -       -       smtp\n"
                            "        -o syslog_name=postfix/$service_name");
    EXPECT_EQ(relay.first.args, (std::vector<std::string>{"smtp", "-o", "syslog_name=postfix/$service_name"}));
    // A commented-out entry is not loaded.
    EXPECT_FALSE(content.hasModule("submission", ModuleType::inet)) << "commented out in Debian's file";
}

// A refused text gives "unable to parse" followed by the path. An empty file is reported as
// "unable to open". CRLF endings, a missing final newline, and comment or blank lines between
// continuations all load.
TEST(MasterCf, WhatTheGrammarRefuses) {
    struct Case {
        const char* what;
        std::string text;
        const char* error;  // prefix of the error, or "" when the text loads
    };
    const std::vector<Case> cases{
        {"comment after the last word", "smtp inet n - - - - smtpd # listener\n", "unable to parse"},
        {"upper-case letter in a name", "Smtp inet n - - - - smtpd\n", "unable to parse"},
        {"unknown type", "smtp tcp n - - - - smtpd\n", "unable to parse"},
        {"bad flag", "smtp inet x - - - - smtpd\n", "unable to parse"},
        {"signed wake-up time", "pickup unix n - - +60 1 pickup\n", "unable to parse"},
        {"no command", "smtp inet n - - - -\n", "unable to parse"},
        {"continuation without an entry", "  -o a=b\n", "unable to parse"},
        {"empty file", "", "unable to open"},
        {"no final newline, blanks and CRs", "# c\r\n \t\nsmtp inet n - - - - smtpd \r", ""},
        {"every type Postfix knows", "a inet - - - - - x\nb unix - - - - - x\nc fifo - - - - - x\n"
                                     "d unix-dgram - - - - - x\ne pass - - - - - x\n", ""},
        {"comment and blank lines inside an entry", "s inet n - - - - smtpd\n# c\n\n \t# d\n  -o x=y\n", ""},
    };
    for (const Case& c : cases) {
        const std::string error = parseError(c.text);
        if (*c.error) {
            EXPECT_EQ(error, std::string(c.error) + " /tmp/master.cf") << c.what;
        } else {
            EXPECT_EQ(error, "") << c.what;
        }
    }
    // After a good load, removing the file makes loadMasterCf throw, and it throws for a directory
    // as well.
    EXPECT_EQ(parseError("smtp inet n - - - - smtpd\n"), "");
    std::filesystem::remove("/tmp/master.cf");
    pf::MasterCfContent content;
    EXPECT_THROW(pf::loadMasterCf("/tmp/master.cf", content), pf::PostfixConfigurationError);
    EXPECT_THROW(pf::loadMasterCf("/tmp", content), pf::PostfixConfigurationError);
}

// The entry mixes comments, a blank line, tab and space indents and trailing blanks. The disabled
// file must receive exactly this text, so disabling moves the raw text, not a reformatted one.
TEST(MasterCf, ContinuationsSurviveDisableAndEnable) {
    const std::string submission =
        "submission inet n       -       y       -       -       smtpd\n"
        "  -o syslog_name=postfix/submission\n"
        "# between the options\n"
        "\t-o smtpd_tls_security_level=encrypt   \n"
        "\n"
        "  -o smtpd_sasl_auth_enable=yes  ";
    const std::string head = "# head\nsmtp      inet  n       -       y       -       -       smtpd\n";
    const std::string tail = "pickup    unix  n       -       y       60      1       pickup\n";
    writeFile(kMasterCf, head + submission + "\n" + tail);

    pf::ModuleManager& manager = pf::ModuleManager::getInstance();
    // Before loadModules, disableModule throws logic_error, so a load must come first.
    EXPECT_THROW(manager.disableModule("submission", ModuleType::inet), std::logic_error);
    manager.loadModules();
    EXPECT_EQ(manager.getModule("submission", ModuleType::inet).args,
              (std::vector<std::string>{"smtpd", "-o", "syslog_name=postfix/submission", "-o",
                                        "smtpd_tls_security_level=encrypt", "-o", "smtpd_sasl_auth_enable=yes"}));

    manager.disableModule("submission", ModuleType::inet);
    manager.disableModule("absent", ModuleType::inet);  // nothing to do
    // The third argument picks the disabled set (false) or the enabled set (true).
    EXPECT_TRUE(manager.hasModule("submission", ModuleType::inet, false));
    EXPECT_FALSE(manager.hasModule("submission", ModuleType::inet, true));
    EXPECT_TRUE(manager.storeModules());
    // The entry leaves master.cf together with every continuation, comment and blank line inside
    // it; what remains gains a final newline.
    EXPECT_EQ(readFile(kMasterCf), head + tail + "\n");
    EXPECT_EQ(readFile(pf::kDisabledMasterCf), submission + "\n");

    // A fresh load finds it in the disabled file.
    manager.loadModules(true);
    manager.enableModule("submission", ModuleType::inet);
    manager.enableModule("smtp", ModuleType::inet);  // already enabled: nothing
    EXPECT_TRUE(manager.storeModules());
    // The enabled entry is appended after an empty line at the end of master.cf. The disabled file
    // is kept but holds only a newline.
    EXPECT_EQ(readFile(kMasterCf), head + tail + "\n\n" + submission + "\n");
    EXPECT_EQ(readFile(pf::kDisabledMasterCf), "\n") << "kept, empty of services";

    try {
        manager.enableModule("nowhere", ModuleType::inet);
        ADD_FAILURE() << "no error";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "no such module nowhere");
    }
    EXPECT_THROW(manager.getModule("nowhere", ModuleType::unix), std::out_of_range);
}

// storeModules returns whether master.cf was written. With nothing changed the inode stays the
// same and no disabled file is created.
TEST(MasterCf, StoresOnlyWhatChanged) {
    writeFile(kMasterCf, "smtp inet n - y - - smtpd\n");
    pf::ModuleManager& manager = pf::ModuleManager::getInstance();
    manager.loadModules();
    const ino_t before = inode(kMasterCf);
    EXPECT_FALSE(manager.storeModules());
    EXPECT_EQ(inode(kMasterCf), before);
    EXPECT_FALSE(std::filesystem::exists(pf::kDisabledMasterCf));

    // A broken file leaves what was loaded.
    writeFile(kMasterCf, "Smtp inet n - y - - smtpd\n");
    // The failed reload throws and keeps the previously loaded entries.
    EXPECT_THROW(manager.loadModules(true), pf::PostfixConfigurationError);
    EXPECT_TRUE(manager.hasModule("smtp", ModuleType::inet));

    pf::ModuleInfo info;
    info.name = "flush";
    info.type = ModuleType::unix;
    info.wakeup = 60;
    info.wakeupConditional = true;
    info.args = {"flush", "-v"};
    // false puts the entry in the disabled set. Unset columns format as "-", and wakeup 60 with
    // wakeupConditional formats as "60?".
    manager.addModule(info, false);
    EXPECT_FALSE(manager.storeModules()) << "only the disabled set changed";
    EXPECT_EQ(readFile(pf::kDisabledMasterCf), "flush unix - - - 60? - flush -v\n");
    manager.addModule(info, true);
    manager.removeModule("smtp", ModuleType::inet);
    // master.cf is written from the in-memory content: smtp removed and flush added. The expected
    // text starts with a newline.
    EXPECT_TRUE(manager.storeModules());
    // The old content, not the broken file, is what gets written.
    EXPECT_EQ(readFile(kMasterCf), "\nflush unix - - - 60? - flush -v\n");
}

// Each listener's format() must match the fixed entry text, and that text must parse back. Only
// the first 22 characters of the reformatted entry are compared.
TEST(MasterCf, ListenerEntries) {
    const std::vector<std::pair<pf::ModuleInfo, std::string>> cases{
        {pf::SmtpdModule(), "smtp inet n - - - - smtpd -o smtpd_proxy_filter=127.0.0.1:10025"},
        {pf::SmtpsdModule(),
         "smtps inet n - - - - smtpd -o smtpd_proxy_filter=127.0.0.1:10025 -o smtpd_tls_wrappermode=yes"},
        {pf::SubmissionModule(),
         "submission inet n - - - - smtpd -o smtpd_enforce_tls=yes -o smtpd_tls_security_level=encrypt "
         "-o smtpd_sasl_auth_enable=yes -o smtpd_client_restrictions=permit_sasl_authenticated,reject "
         "-o smtpd_sender_restrictions= -o smtpd_proxy_filter=127.0.0.1:10025"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.first.format(), c.second);
        // What is written parses back to the same entry.
        pf::MasterCfContent content;
        // parse reports success as a bool rather than by throwing.
        ASSERT_TRUE(pf::MasterCfParser::parse(c.second, content)) << c.second;
        EXPECT_EQ(content.getModule(c.first.name, ModuleType::inet).first.format().substr(0, 22),
                  c.second.substr(0, 22));
    }
}

}  // namespace
