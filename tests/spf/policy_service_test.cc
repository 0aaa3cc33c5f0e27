// What the service skips, and the further recipients of a message: checked
// against the same request that is checked otherwise. DNS answers nothing
// here (a resolver on a port where no server listens), so a check ends in
// temperror: 451 from behaviour 2 on, a temperror header at 1.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "spf/policy_service.h"

namespace {

using boxwarden::spf::PolicyRequest;
using boxwarden::spf::PolicyService;

PolicyRequest rcpt(const std::string& instance) {
    return {{"request", "smtpd_access_policy"}, {"protocol_state", "RCPT"}, {"client_address", "192.0.2.10"},
            {"helo_name", "mail.example"},      {"sender", "u@example.org"}, {"instance", instance}};
}

class PolicyServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream("/etc/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    }
    static void behavior(const std::string& value) { std::ofstream("/etc/kvo-spf/spfbehavior") << value; }
    std::vector<std::string> logged;
    PolicyService service{[this](int, const std::string& line) { logged.push_back(line); }};
};

TEST_F(PolicyServiceTest, SkipsWhatNeedsNoCheck) {
    behavior("6");
    ASSERT_EQ(0u, service.answer(rcpt("a")).rfind("451 ", 0));  // the same request, checked
    const struct {
        const char* name;
        const char* value;
    } skipped[] = {
        {"sasl_username", "alice"},  // an authenticated client
        {"protocol_state", "END-OF-MESSAGE"},
        {"request", "something_else"},
    };
    for (const auto& s : skipped) {
        PolicyRequest request = rcpt(std::string("b-") + s.name);
        request[s.name] = s.value;
        EXPECT_EQ("DUNNO", service.answer(request)) << s.name;
    }
}

TEST_F(PolicyServiceTest, FurtherRecipientsOfAMessage) {
    behavior("1");
    const std::string first = service.answer(rcpt("m1"));
    EXPECT_EQ(0u, first.rfind("PREPEND Received-SPF: temperror ", 0)) << first;
    EXPECT_EQ("DUNNO", service.answer(rcpt("m1")));  // the header is there once
    behavior("2");
    EXPECT_EQ(0u, service.answer(rcpt("m2")).rfind("451 ", 0));
    EXPECT_EQ(0u, service.answer(rcpt("m2")).rfind("451 ", 0));  // a refusal stands
    // A new message reads the settings again.
    behavior("0");
    EXPECT_EQ("DUNNO", service.answer(rcpt("m3")));
}

TEST_F(PolicyServiceTest, GarbageBehaviourWarnsOncePerValue) {
    int message = 0;
    for (const char* value : {"three", "three", "3x", "3x"}) {
        behavior(value);
        EXPECT_EQ("DUNNO", service.answer(rcpt("g" + std::to_string(++message))));
    }
    ASSERT_EQ(2u, logged.size());
    EXPECT_NE(std::string::npos, logged[0].find("'three' is not a number"));
    EXPECT_NE(std::string::npos, logged[1].find("'3x' is not a number"));
}

TEST_F(PolicyServiceTest, RulesAndExplanationLibspf2CannotReadAreLeftOut) {
    behavior("1");
    std::ofstream("/etc/kvo-spf/spfrules") << "ip4:not-an-address";
    std::ofstream("/etc/kvo-spf/spfexp") << "%{z";
    for (const char* instance : {"r1", "r2"})
        EXPECT_EQ(0u, service.answer(rcpt(instance)).rfind("PREPEND Received-SPF: temperror", 0));
    ASSERT_EQ(3u, logged.size()) << "one warning, then the two check lines";
    EXPECT_NE(std::string::npos, logged[0].find("spfrules ignored")) << logged[0];
    EXPECT_NE(std::string::npos, logged[0].find("spfexp ignored")) << logged[0];
}

}  // namespace
