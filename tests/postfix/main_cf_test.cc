// main.cf parameters through the real postconf in the sandbox's own
// /etc/postfix, with wrappers standing in for a postconf that misbehaves.
#include "postfix/main_cf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "postfix/errors.h"
#include "postmap_fixture.h"
#include "support/sandbox_env.h"

namespace pf = tavro::mail::postfix;
using namespace boxwarden::test;

namespace {

// A copy of the real postconf, so tests can still reach it after /usr/sbin/postconf is replaced by
// a wrapper script.
const std::string kRealPostconf = "/tmp/real-postconf";
const std::string kPostconfLog = "/tmp/postconf-calls";
const std::string kMainCf = "/etc/postfix/main.cf";

// Copies only once; later calls keep the first copy. The copy must happen before any override
// replaces /usr/sbin/postconf.
void copyRealPostconf() {
    if (!std::filesystem::exists(kRealPostconf)) std::filesystem::copy_file("/usr/sbin/postconf", kRealPostconf);
}

// Reads main.cf's value the way Postfix does, past the code under test.
std::string realValue(const std::string& name) {
    copyRealPostconf();
    // -h prints the bare value without "name ="; only the first line is kept, which drops the
    // trailing newline.
    const RunResult r = runProgram({kRealPostconf, "-h", name});
    if (r.status != 0) throw std::runtime_error("postconf: " + r.err);
    return r.out.substr(0, r.out.find('\n'));
}

void setReal(const std::string& name, const std::string& value) {
    copyRealPostconf();
    // A nonzero status throws, so no test runs against a value it failed to set.
    if (runProgram({kRealPostconf, "-e", name + "=" + value}).status != 0) throw std::runtime_error("postconf -e");
}

// Logs every call's arguments, then runs the real postconf.
struct PostconfLogger {
    // The comma expression copies the real binary before the override is built, so the wrapper's
    // exec target exists. The old log is removed so calls() shows only calls made while this
    // logger lives.
    PostconfLogger()
        : override_((copyRealPostconf(), std::string("/usr/sbin/postconf")),
                    "echo \"$*\" >> " + kPostconfLog + "\nexec " + kRealPostconf + " \"$@\"") {
        std::filesystem::remove(kPostconfLog);
    }
    std::string calls() const { return readFile(kPostconfLog); }
    ToolOverride override_;
};

// The cases run in order on one shared value, and each expected string is the state left by the
// previous cases. Checking both realValue and getStringValue shows the manager reads what postconf
// holds.
TEST(MainCf, ListElementsOnTheRealPostconf) {
    pf::MainCfManager& main = pf::MainCfManager::getInstance();
    EXPECT_EQ(main.path(), kMainCf);

    struct Case {
        const char* what;
        bool append;
        const char* element;
        const char* expected;
    };
    const std::vector<Case> cases{
        {"an element already there rewrites the same value", true, "10.0.0.0/8", "127.0.0.0/8, 10.0.0.0/8"},
        {"a new element goes at the end", true, "192.168.0.0/16", "127.0.0.0/8, 10.0.0.0/8, 192.168.0.0/16"},
        {"removal keeps the others in order", false, "10.0.0.0/8", "127.0.0.0/8, 192.168.0.0/16"},
        {"removal of the first", false, "127.0.0.0/8", "192.168.0.0/16"},
        {"removal of the last leaves it empty", false, "192.168.0.0/16", ""},
        {"appending to an empty list adds no comma", true, "10.1.0.0/16", "10.1.0.0/16"},
    };
    setReal("mynetworks", "127.0.0.0/8, 10.0.0.0/8");
    for (const Case& c : cases) {
        if (c.append) {
            main.appendStringValue("mynetworks", c.element);
        } else {
            main.removeListElement("mynetworks", c.element);
        }
        EXPECT_EQ(realValue("mynetworks"), c.expected) << c.what;
        EXPECT_EQ(main.getStringValue("mynetworks"), c.expected) << c.what;
    }

    // mynetworks only given by Postfix's default: an element already in it
    // makes main.cf hold the value explicitly.
    PostconfLogger logger;
    // -X deletes the parameter from main.cf so that postconf falls back to its built-in default;
    // the next assertion confirms main.cf no longer names it.
    ASSERT_EQ(runProgram({kRealPostconf, "-X", "mynetworks"}).status, 0);
    ASSERT_EQ(readFile(kMainCf).find("mynetworks"), std::string::npos);
    const std::string defaults = main.getStringValue("mynetworks");
    ASSERT_FALSE(defaults.empty());
    // Appending the first default element adds nothing new. The log must still show an -e call
    // with the whole default list, so main.cf now holds it explicitly.
    main.appendStringValue("mynetworks", pf::splitListValue(defaults).front());
    EXPECT_NE(logger.calls().find("-e mynetworks=" + defaults), std::string::npos) << logger.calls();
    EXPECT_NE(readFile(kMainCf).find("mynetworks = " + defaults + "\n"), std::string::npos);
}

// Removing an absent element and appending one already present must not cause any postconf -e call
// here, unlike the mynetworks case above.
TEST(MainCf, WritesOnlyWhatChanged) {
    pf::MainCfManager& main = pf::MainCfManager::getInstance();
    setReal("smtpd_client_restrictions", "permit_mynetworks, reject");
    PostconfLogger logger;
    main.removeListElement("smtpd_client_restrictions", "permit_sasl_authenticated");
    main.appendStringValue("smtpd_client_restrictions", "reject");  // not mynetworks: no write back
    EXPECT_EQ(logger.calls().find("-e"), std::string::npos) << logger.calls();

    // An empty replacement must still write the parameter line; the match on
    // "\nsmtpd_client_restrictions =" rules out mere removal.
    main.replaceStringValue("smtpd_client_restrictions", "");
    EXPECT_EQ(realValue("smtpd_client_restrictions"), "");
    EXPECT_NE(readFile(kMainCf).find("\nsmtpd_client_restrictions ="), std::string::npos) << "written, not just unset";
}

// The result puts the head elements first, then keeps elements starting with a listed prefix,
// trimmed and in their original order. reject_invalid_hostname, permit and the empty element from
// ",," are dropped.
TEST(MainCf, FilterKeepsHeadAndPrefixedElements) {
    struct Filter {
        std::vector<std::string> head() const { return {"permit_mynetworks", "reject_unauth_destination"}; }
        std::vector<std::string> prefixes() const { return {"check_policy_service"}; }
    };
    setReal("smtpd_recipient_restrictions",
            "reject_invalid_hostname,, check_policy_service inet:127.0.0.1:12345 ,"
            "permit, check_policy_service unix:private/p");
    pf::MainCfManager::getInstance().filterStringValues("smtpd_recipient_restrictions", Filter());
    EXPECT_EQ(realValue("smtpd_recipient_restrictions"),
              "permit_mynetworks, reject_unauth_destination, check_policy_service inet:127.0.0.1:12345, "
              "check_policy_service unix:private/p");

    pf::MainCfManager& main = pf::MainCfManager::getInstance();
    // A pair already present leaves the list alone; a new pair goes at the end as "name value".
    main.appendCompoundStringValue("smtpd_recipient_restrictions", "check_policy_service", "unix:private/p");
    main.appendCompoundStringValue("smtpd_recipient_restrictions", "check_client_access", "hash:/etc/x");
    EXPECT_EQ(realValue("smtpd_recipient_restrictions"),
              "permit_mynetworks, reject_unauth_destination, check_policy_service inet:127.0.0.1:12345, "
              "check_policy_service unix:private/p, check_client_access hash:/etc/x");
}

// Values with a newline, CR or NUL, a name starting with "-", and a name containing a blank all
// throw invalid_argument before any -e call, so main.cf stays byte for byte the same.
TEST(MainCf, RefusesValuesThatWouldAddLines) {
    pf::MainCfManager& main = pf::MainCfManager::getInstance();
    const std::string before = readFile(kMainCf);
    PostconfLogger logger;
    for (const std::string& value : {std::string("a\nrelayhost=evil.test"), std::string("a\rb"), std::string("a\0b", 3)})
        EXPECT_THROW(main.replaceStringValue("mynetworks", value), std::invalid_argument);
    EXPECT_THROW(main.appendStringValue("mynetworks", "10.0.0.0/8\nrelayhost=evil.test"), std::invalid_argument);
    EXPECT_THROW(main.replaceStringValue("-n", "x"), std::invalid_argument);
    EXPECT_THROW(main.getStringValue("mynetworks relayhost"), std::invalid_argument);
    EXPECT_EQ(readFile(kMainCf), before);
    EXPECT_EQ(logger.calls().find("-e"), std::string::npos) << logger.calls();
}

TEST(MainCf, PostconfDiagnostics) {
    // NoConfigDirectory shows getInstance can fail when postconf gives no answer, so the instance
    // is taken before any failing wrapper is installed.
    pf::MainCfManager& main = pf::MainCfManager::getInstance();  // before the wrapper
    struct Case {
        const char* script;
        const char* value;   // expected value, or null when it throws
        const char* error;   // expected error text
    };
    // A failing postconf with no stderr gives "unknown error". Stderr text becomes the message. A
    // fatal line fails even with exit status 0. Warnings alone are tolerated, and the value is
    // trimmed of surrounding blanks.
    const std::vector<Case> cases{
        {"exit 1", nullptr, "unknown error"},
        {"echo 'postconf: fatal: bad thing' >&2; exit 1", nullptr, "postconf: fatal: bad thing\n"},
        {"echo; echo 'postconf: warning: odd line' >&2", "", nullptr},
        {"echo 'postconf: fatal: open /etc/postfix/main.cf' >&2", nullptr,
         "postconf: fatal: open /etc/postfix/main.cf\n"},
        {"echo '  value  '; echo 'postconf: warning: w' >&2", "value", nullptr},
    };
    for (const Case& c : cases) {
        // Scoped to one pass of the loop, so each case installs its own script.
        ToolOverride postconf("/usr/sbin/postconf", c.script);
        if (c.value) {
            EXPECT_EQ(main.getStringValue("relayhost"), c.value) << c.script;
            continue;
        }
        try {
            main.getStringValue("relayhost");
            ADD_FAILURE() << "no error for: " << c.script;
        } catch (const pf::PostfixConfigurationError& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.script;
        }
    }
    // A failing write (-e) raises the same error type and message as a failing read.
    ToolOverride failing("/usr/sbin/postconf", "exit 1");
    try {
        main.replaceStringValue("relayhost", "x");
        ADD_FAILURE() << "a failed postconf -e reported success";
    } catch (const pf::PostfixConfigurationError& e) {
        EXPECT_STREQ(e.what(), "unknown error");
    }
}

TEST(MainCf, NoConfigDirectory) {
    // Neither main.cf nor the defaults give one: every read fails or is empty.
    ToolOverride postconf("/usr/sbin/postconf", "case \"$2\" in -d) echo ;; *) exit 1 ;; esac");
    try {
        pf::MainCfManager::getInstance();
        ADD_FAILURE() << "no error";
    } catch (const pf::PostfixConfigurationError& e) {
        EXPECT_STREQ(e.what(), pf::kNoConfigDirectory);
    }
}

}  // namespace
