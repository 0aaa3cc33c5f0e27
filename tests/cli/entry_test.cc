/*
 * Runs run_guarded in a child process with bodies that return or throw, and checks the exit status
 * and both captured streams: a returned value is the status with no output, a standard exception
 * gives status 1 and one "Fatal error: type(what)" line, and any other thrown object status 2 with
 * a fixed line, each line printed identically to standard output and standard error.
 */
#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include <string>

#include "cli/options.h"
#include "postfix/errors.h"
#include "support/child_capture.h"

namespace {

using boxwarden::test::runInChild;

// The child exits with what the guard returns, as main does.
boxwarden::test::RunResult guarded(int (*body)(int, char**)) {
    return runInChild([body] {
        // argv[0] is a command word, not a program name; the body sees it unchanged.
        char word[] = "--some-command";
        char* argv[] = {word, nullptr};
        return run_guarded(1, argv, body);
    });
}

TEST(RunGuarded, StandardExceptionIsAFatalErrorLineWithStatusOne) {
    struct Case {
        int (*body)(int, char**);
        std::string line;
    };
    const Case cases[] = {
        {[](int, char**) -> int { throw tavro::mail::postfix::PostfixDatabaseError("postmap: fatal: no such file"); },
         "Fatal error: tavro::mail::postfix::PostfixDatabaseError(postmap: fatal: no such file)\n"},
        {[](int, char**) -> int {
             throw tavro::mail::postfix::boxwarden_commands::MissingMandatoryOption("email");
         },
         "Fatal error: tavro::mail::postfix::boxwarden_commands::MissingMandatoryOption(mandatory option "
         "\"--email\" is not specified)\n"},
        {[](int, char**) -> int { throw std::out_of_range("map::at"); }, "Fatal error: std::out_of_range(map::at)\n"},
    };
    for (const auto& c : cases) {
        auto r = guarded(c.body);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(c.line, r.out);
        EXPECT_EQ(c.line, r.err);
    }
}

TEST(RunGuarded, OtherThrownObjectGivesStatusTwo) {
    auto r = guarded([](int, char**) -> int { throw 42; });
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("UNSPECIFIED ERROR OCCURED\n", r.out);
    EXPECT_EQ("UNSPECIFIED ERROR OCCURED\n", r.err);
}

TEST(RunGuarded, HandlerResultIsTheStatus) {
    // 255 only when argc and argv reach the body as given, 9 otherwise, so the status also proves
    // the arguments passed through.
    auto r = guarded([](int argc, char** argv) { return argc == 1 && std::string(argv[0]) == "--some-command" ? 255 : 9; });
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
}

}  // namespace
