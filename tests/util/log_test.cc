/*
 * Tests the message helpers, each run in a child so both output streams and the exit status can be
 * captured. messlog2 writes a formatted line to standard error and standard output and adds a
 * newline unless the format ended with one. It appends a "System error N" line when errno is
 * non-zero and exits when given a non-zero status. messlog_plain behaves the same without the
 * errno line and leaves errno as the caller set it. tavro_log filters by the global LogLevel, and
 * uerr copies its text to standard output only when flushed.
 */
#include "util/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/child_capture.h"
#include "util/errors.h"
#include "util/uerr.h"

namespace {

using boxwarden::test::runInChild;

TEST(Messlog, AppendsSystemErrorOnlyWhenErrnoIsSet) {
    struct Case {
        int errnum;
        const char* format;
        std::string expected;
    };
    // strerror supplies the expected wording, so the line matches whatever the platform prints for
    // EACCES.
    const std::string systemLine = std::string("System error 13: ") + std::strerror(EACCES) + "\n";
    const Case cases[] = {
        {0, "cannot open %s", "cannot open table\n"},
        {EACCES, "cannot open %s", "cannot open table\n" + systemLine},
        // A format that ends its own line gets no empty line before it.
        {EACCES, "cannot open %s\n", "cannot open table\n" + systemLine},
    };
    for (const auto& c : cases) {
        auto r = runInChild([&] {
            errno = c.errnum;
            // A zero first argument lets the call return; a non-zero one ends the run with that
            // status, as a later test shows.
            messlog2(0, 0, c.format, "table");
            return 0;
        });
        EXPECT_EQ(0, r.status) << c.errnum;
        EXPECT_EQ(c.expected, r.err) << c.errnum;
        EXPECT_EQ(c.expected, r.out) << c.errnum;
    }
}

TEST(MesslogPlain, LeavesOutTheSystemErrorAndKeepsErrno) {
    auto r = runInChild([] {
        errno = EACCES;
        messlog_plain(0, "cannot open %s: %s", "table", "refused");
        // The child's exit status reports whether errno came back unchanged.
        return errno == EACCES ? 0 : 1;
    });
    EXPECT_EQ(0, r.status) << "errno must be the caller's again afterwards";
    EXPECT_EQ("cannot open table: refused\n", r.err);
    EXPECT_EQ("cannot open table: refused\n", r.out);

    auto fatal = runInChild([] {
        errno = ENOENT;
        messlog_plain(4, "gone");
        return 0;
    });
    EXPECT_EQ(4, fatal.status);
    EXPECT_EQ("gone\n", fatal.err);
}

TEST(Messlog, NonZeroStatusEndsTheRunAfterPrinting) {
    auto r = runInChild([] {
        errno = 0;
        messlog2(3, 0, "fatal: %d\n", 7);
        // This printf runs only if messlog2 returned, so its absence from the output shows the
        // exit came first.
        std::printf("not reached\n");
        return 0;
    });
    EXPECT_EQ(3, r.status);
    EXPECT_EQ("fatal: 7\n", r.out);  // a text ending in a newline gets no second one
    EXPECT_EQ("fatal: 7\n", r.err);
}

TEST(Messlog, LongMessageKeepsItsWholeTextAndSuffix) {
    // A message of 10000 characters must reach the output whole, with the errno line after it.
    const std::string big(10000, 'x');
    auto r = runInChild([&] {
        errno = ENOENT;
        messlog2(0, 0, "%s", big.c_str());
        return 0;
    });
    EXPECT_EQ(big + "\nSystem error 2: " + std::strerror(ENOENT) + "\n", r.out);
}

TEST(Messlog, ProgramNamePrefixUsesTheBaseName) {
    auto r = runInChild([] {
        static char name[] = "/usr/local/sbin/boxwarden";
        // PROGNAME is a global; once it is set, messages are prefixed with its last path component
        // and ": ".
        PROGNAME = name;
        errno = 0;
        messlog2(0, 0, "warning");
        return 0;
    });
    EXPECT_EQ("boxwarden: warning\n", r.out);
    EXPECT_EQ("boxwarden: warning\n", r.err);
}

TEST(ConsoleLog, PrintsOnlyUpToTheThreshold) {
    auto r = runInChild([] {
        // At the default LogLevel, DEBUG is dropped while ERR and INFO print, so the default
        // threshold admits INFO but not DEBUG.
        tavro_log(TAVRO_LOG_DEBUG, "debug %d", 12);
        tavro_log(TAVRO_LOG_ERR, "error %d", 3);
        tavro_log(TAVRO_LOG_INFO, "info %d", 6);
        LogLevel = TAVRO_LOG_ERR;
        tavro_log(TAVRO_LOG_INFO, "dropped");
        return 0;
    });
    EXPECT_EQ("error 3\ninfo 6\n", r.err);
    EXPECT_EQ("error 3\ninfo 6\n", r.out);
}

TEST(ErrorStream, CopiesToStandardOutputOnlyAtFlush) {
    auto r = runInChild([] {
        // Standard error receives "partial" at once, while standard output gets it only at endl,
        // so the raw "|" lands before it there.
        tavro::uerr << "partial";
        // Raw markers show when each stream received the text.
        (void)!write(1, "|", 1);
        (void)!write(2, "|", 1);
        tavro::uerr << " line" << std::endl;
        tavro::uerr << "tail without newline";
        // Returning lets normal exit flush the unterminated tail to both streams.
        return 0;  // exit flushes the pending tail
    });
    EXPECT_EQ("partial| line\ntail without newline", r.err);
    EXPECT_EQ("|partial line\ntail without newline", r.out);
}

TEST(ErrorStream, UntypedExceptionLineOnBothStreams) {
    auto r = runInChild([] {
        tavro::reportUntypedException();
        return 0;
    });
    EXPECT_EQ("UNSPECIFIED ERROR OCCURED\n", r.out);
    EXPECT_EQ("UNSPECIFIED ERROR OCCURED\n", r.err);
}

}  // namespace
