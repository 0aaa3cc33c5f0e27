/*
 * Covers tavro's system-error types, its not-supported error and reportException. throwSystemError
 * gives the typed ExSystemError<N> for some numbers and a plain SystemError for others. A
 * SystemError's text is the message and strerror joined by ": ", or strerror alone when the
 * message is empty. A zero code takes errno as it was at construction. reportException is run in a
 * child through runInChild, and the child's captured stdout and stderr are compared line by line,
 * including the tab-indented frames printed for an exception that also derives from Traceback.
 */
#include "util/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace {

TEST(SystemError, ThrowsTypedInstanceForKnownNumbers) {
    try {
        tavro::throwSystemError("open", ENOENT);
        FAIL();
    } catch (const tavro::ExSystemError<ENOENT>& e) {
        EXPECT_EQ(std::string("open: ") + std::strerror(ENOENT), e.what());
    }
    try {
        tavro::throwSystemError("open", EACCES);
        FAIL();
    } catch (const tavro::SystemError& e) {
        // Catching by the base class alone shows that EACCES did not produce the ENOENT type,
        // while code still reports the number.
        EXPECT_EQ(nullptr, dynamic_cast<const tavro::ExSystemError<ENOENT>*>(&e));
        EXPECT_EQ(EACCES, e.code());
    }
}

TEST(SystemError, CapturesErrnoAtConstruction) {
    errno = ENOENT;
    // A code of 0 makes the object read errno now, so changing errno afterwards must leave the
    // text as it was.
    tavro::SystemError e("", 0);
    errno = EACCES;
    EXPECT_STREQ(std::strerror(ENOENT), e.what());
}

}  // namespace

#include <stdexcept>

#include "postfix/errors.h"
#include "support/child_capture.h"

namespace {

using boxwarden::test::runInChild;

TEST(SystemError, TextJoinsMessageAndSystemText) {
    EXPECT_EQ(std::string("close: ") + std::strerror(EBADF), tavro::SystemError("close", EBADF).what());
    EXPECT_EQ(std::string(std::strerror(EBADF)), tavro::SystemError("", EBADF).what());
    tavro::ExSystemError<EAGAIN> typed("lock");
    EXPECT_EQ(EAGAIN, typed.code());
    EXPECT_EQ("lock", typed.message());
}

TEST(NotSupportedError, AppendsTheFixedSuffix) {
    // The expected text is the given message followed by the fixed suffix " isn't supported",
    // appended even though the message already ends in "supported".
    EXPECT_STREQ("short account-format is not supported for Postfix isn't supported",
                 tavro::NotSupportedError("short account-format is not supported for Postfix").what());
}

TEST(ReportException, PrintsDemangledTypeAndTextOnBothStreams) {
    auto r = runInChild([] {
        tavro::reportException(tavro::mail::postfix::PostfixDatabaseError("postmap: fatal"));
        return 0;
    });
    // The type name is printed demangled with its namespaces, and the exception's text follows in
    // parentheses; the same line goes to stdout and stderr.
    const std::string line = "Fatal error: tavro::mail::postfix::PostfixDatabaseError(postmap: fatal)\n";
    EXPECT_EQ(line, r.out);
    EXPECT_EQ(line, r.err);
}

// An exception that also carries a stack trace gets it printed after its line.
struct TracedError : std::runtime_error, tavro::Traceback {
    // The 1 passed to Traceback is a count of frames to skip; the printed trace must still hold at
    // least one frame.
    TracedError() : std::runtime_error("traced"), tavro::Traceback(1) {}
};

TEST(ReportException, PrintsTracebackOfTracedExceptions) {
    auto r = runInChild([] {
        tavro::reportException(TracedError());
        return 0;
    });
    EXPECT_EQ(r.out, r.err);
    std::istringstream in(r.out);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ("Fatal error: (anonymous namespace)::TracedError(traced)", line);
    std::getline(in, line);
    // Either heading is accepted, because which one is printed depends on the captured frames;
    // when every frame is skipped, only the addresses heading appears.
    EXPECT_TRUE(line == "Traceback:" || line == "Traceback addresses:") << line;
    int frames = 0;
    for (; std::getline(in, line); ++frames) EXPECT_EQ('\t', line.at(0)) << line;
    EXPECT_GT(frames, 0);
}

TEST(Traceback, SkippingEveryFrameLeavesOnlyTheHeading) {
    // Skipping 1000 frames goes past the real stack depth, so no frame lines follow the heading.
    tavro::Traceback tb(1000);
    std::ostringstream os;
    os << tb;
    EXPECT_EQ("Traceback addresses:\n", os.str());
}

}  // namespace
