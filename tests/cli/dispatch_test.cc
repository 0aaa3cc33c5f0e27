#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "db/mail_auth_path.h"
#include "support/child_capture.h"

namespace {

using boxwarden::test::runInChild;

// Runs the dispatcher in a child and reports the database path it left set.
boxwarden::test::RunResult dispatch(std::string word) {
    return runInChild([word]() mutable {
        char program[] = "boxwarden";
        char* argv[] = {program, &word[0], nullptr};
        int status = do_main(2, argv);
        std::cout << "path " << mailAuthDB << std::endl;
        return status;
    });
}

TEST(Dispatch, SelectsThePostfixDatabaseOnlyForAKnownCommand) {
    auto r = dispatch("--features");
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("\npath /var/spool/postfix/tavro/passwd.db\n"));

    r = dispatch("--no-such-command");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);  // ended before any handler ran
}

}  // namespace
