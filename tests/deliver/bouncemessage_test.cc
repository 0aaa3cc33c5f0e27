// The bounce program as local(8) runs it: the message on standard input,
// the panel's text as its argument; it bounces (EX_NOUSER) and its output,
// which local(8) puts in the bounce, is one status line with that text.
#include <gtest/gtest.h>
#include <sysexits.h>

#include "support/sandbox_env.h"

namespace {

TEST(BounceMessage, SaysThePanelsTextOnOneLine) {
    struct Case {
        std::vector<std::string> args;
        std::string output;
    };
    const std::vector<Case> cases = {
        {{"Moved to new.example"}, "5.1.1 Moved to new.example\n"},
        {{}, "5.1.1 This address does not accept mail\n"},
        {{"  "}, "5.1.1 This address does not accept mail\n"},
        {{"two\nlines\r\tand a bell\a"}, "5.1.1 two lines  and a bell\n"},
        {{"No", "such", "user"}, "5.1.1 No such user\n"},
        {{std::string(5000, 'x')}, "5.1.1 " + std::string(900, 'x') + "\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {BOXWARDEN_BOUNCEMESSAGE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // A message larger than a pipe holds, as local(8) gives it.
        const boxwarden::test::RunResult r =
            boxwarden::test::runProgram(argv, {}, "Subject: x\n\n" + std::string(1 << 20, 'y'));
        EXPECT_EQ(EX_NOUSER, r.status) << c.output;
        EXPECT_EQ(c.output, r.out);
    }
}

}  // namespace
