/*
 * Checks how the program takes its password from the environment. take_env_passwords runs first,
 * as the program does, and get_env_password then reports which of KVO_PASSWORD or
 * KVO_CRYPTED_PASSWORD it used, through its return value, the password pointer and the flag. Both
 * variables must be gone from the environment afterwards. setOrClear puts each case's variables in
 * place and env reads them back. A second test checks that the returned text stays readable after
 * its environment entry is overwritten.
 */
#include "cli/env_password.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using tavro::mail::postfix::boxwarden_commands::get_env_password;
using tavro::mail::postfix::boxwarden_commands::take_env_passwords;

namespace {

// An empty optional removes the variable, so a case can tell an absent variable apart from one set
// to the empty string.
void setOrClear(const char* name, const std::optional<std::string>& value) {
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(GetEnvPassword, PicksTheVariableAndRemovesBoth) {
    using Opt = std::optional<std::string>;
    // result is the expected return value; flag is the expected value after the call, 0 for the
    // clear password and 1 for the crypted one. A flag of 7 means it was left as the loop set it.
    struct Case {
        Opt plain, crypted;
        int result;
        const char* password;  // null: left untouched
        int flag;
        Opt plainAfter, cryptedAfter;
    };
    // Both variables leave the environment, whichever one wins: a child
    // never inherits the crypted password beside the clear one.
    const Case cases[] = {
        {"secret", "$1$salt$hash", 0, "secret", 0, std::nullopt, std::nullopt},
        {"", "$1$salt$hash", 0, "$1$salt$hash", 1, std::nullopt, std::nullopt},
        {std::nullopt, "$1$salt$hash", 0, "$1$salt$hash", 1, std::nullopt, std::nullopt},
        {"secret", std::nullopt, 0, "secret", 0, std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, -1, nullptr, 7, std::nullopt, std::nullopt},
        {"", "", -1, nullptr, 7, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        setOrClear("KVO_PASSWORD", c.plain);
        setOrClear("KVO_CRYPTED_PASSWORD", c.crypted);
        const char* sentinel = "untouched";
        const char* password = sentinel;
        // 7 is neither 0 nor 1, so the -1 cases that expect 7 show the flag was not written at
        // all.
        int flag = 7;
        take_env_passwords();  // as the program does first thing
        EXPECT_EQ(c.result, get_env_password(&password, &flag));
        if (c.password)
            EXPECT_STREQ(c.password, password);
        else
            EXPECT_EQ(sentinel, password);
        EXPECT_EQ(c.flag, flag);
        EXPECT_EQ(c.plainAfter, env("KVO_PASSWORD"));
        EXPECT_EQ(c.cryptedAfter, env("KVO_CRYPTED_PASSWORD"));
    }
}

TEST(GetEnvPassword, PasswordOutlivesTheEnvironmentEntry) {
    setenv("KVO_PASSWORD", "first", 1);
    const char* password = nullptr;
    int flag = 0;
    ASSERT_EQ(0, get_env_password(&password, &flag));
    setenv("KVO_PASSWORD", "XXXXX", 1);  // may reuse the freed entry's memory
    // Passes only if the returned text does not live inside the environment entry that setenv just
    // replaced.
    EXPECT_STREQ("first", password);
}

}  // namespace
