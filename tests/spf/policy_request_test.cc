// The policy protocol reader: requests split anywhere across reads, several
// in one read, and a hostile peer's garbage ending in an error, never in a
// crash or unbounded memory.
#include <gtest/gtest.h>

#include <string>

#include "spf/policy_request.h"

namespace {

using boxwarden::spf::RequestReader;
using State = RequestReader::State;

// Each cut from 0 to the full size splits the two requests into two reads, landing inside names,
// values and the blank lines that end requests. Once feed reports Complete, take hands over the
// request and next() goes on with bytes already buffered, so two requests in one read are both
// seen; "x=1=2" shows only the first '=' divides name from value.
TEST(PolicyRequest, RequestsAcrossAndWithinReads) {
    const std::string two = "request=smtpd_access_policy\nsender=a@b.test\n\nsender=c@d.test\nx=1=2\n\n";
    for (std::size_t cut = 0; cut <= two.size(); ++cut) {
        RequestReader reader;
        std::vector<std::string> senders;
        for (const std::string& part : {two.substr(0, cut), two.substr(cut)}) {
            State state = reader.feed(part);
            while (state == State::Complete) {
                const auto request = reader.take();
                senders.push_back(boxwarden::spf::attribute(request, "sender"));
                if (senders.size() == 2) {
                    EXPECT_EQ("1=2", boxwarden::spf::attribute(request, "x"));
                }
                state = reader.next();
            }
            ASSERT_NE(State::Error, state) << reader.error();
        }
        EXPECT_EQ((std::vector<std::string>{"a@b.test", "c@d.test"}), senders) << "cut at " << cut;
    }
}

// Every kind of garbage must end in Error with the reason in the message; an overlong line fails
// even when no newline ever arrives, which keeps the buffer bounded.
TEST(PolicyRequest, GarbageIsAnError) {
    const struct {
        std::string input;
        const char* why;
    } cases[] = {
        {"no equals sign\n", "without name=value"},
        {"=value\n", "without name=value"},
        {std::string(boxwarden::spf::kMaxLine + 1, 'a') + "=\n", "longer than"},
        {std::string(boxwarden::spf::kMaxLine + 10, 'a'), "longer than"},  // no newline ever comes
    };
    for (const auto& c : cases) {
        RequestReader reader;
        EXPECT_EQ(State::Error, reader.feed(c.input));
        EXPECT_NE(std::string::npos, reader.error().find(c.why)) << reader.error();
        EXPECT_EQ(State::Error, reader.feed("a=b\n\n"));  // the connection is done for
    }
    RequestReader many;
    std::string attributes;
    // i runs from 0 to kMaxAttributes inclusive, one attribute over the limit before any blank
    // line ends the request.
    for (std::size_t i = 0; i <= boxwarden::spf::kMaxAttributes; ++i) attributes += "a" + std::to_string(i) + "=x\n";
    EXPECT_EQ(State::Error, many.feed(attributes));
}

// A reply is "action=" plus the action, ended by the blank line that closes it.
TEST(PolicyRequest, Response) { EXPECT_EQ("action=DUNNO\n\n", boxwarden::spf::formatResponse("DUNNO")); }

}  // namespace
