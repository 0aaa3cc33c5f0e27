// Record filters on dumps a real table cannot hold (malformed lines, chunk
// boundaries anywhere), and the replacement texts they refuse. The filters'
// effect on real tables is in table_store_test.cc.
#include "postfix/filters.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "postfix/table_store.h"

namespace db = tavro::mail::postfix::table_filters;
using tavro::mail::postfix::checkOutput;

namespace {

using DomainFilter = db::ElementsFilter<db::NotInDomainFilter>;

// Feeds text to a DataStreamFilter in chunks of the given size and returns
// what it wrote.
template <class F>
std::string streamThrough(const F& filter, const std::string& text, size_t chunkSize) {
    std::ostringstream out;
    db::DataStreamFilter<F> stream(filter, &out);
    for (size_t pos = 0; pos < text.size(); pos += chunkSize) {
        const std::string piece = text.substr(pos, chunkSize);
        stream.filterChunk(std::vector<char>(piece.begin(), piece.end()));
    }
    stream.finish();
    return out.str();
}

TEST(DataStreamFilter, SameResultWhereverTheChunksBreak) {
    const DomainFilter filter(db::NotInDomainFilter("gone.test", false));
    // The last line has no newline; it must still be filtered and written.
    const std::string dump =
        "info@gone.test\tx@keep.test\n"
        "a@keep.test\tb@keep.test,c@gone.test,d@keep.test\n"
        "e@keep.test \t f@gone.test\n"
        "g@keep.test\t/var/qmail/mailnames/keep.test/g/Maildir/";
    const std::string expected =
        "a@keep.test b@keep.test, d@keep.test\n"
        "g@keep.test /var/qmail/mailnames/keep.test/g/Maildir/\n";
    for (size_t chunk : {1u, 2u, 7u, 1024u}) EXPECT_EQ(streamThrough(filter, dump, chunk), expected) << chunk;
}

TEST(DataStreamFilter, TellsWhetherAnyRecordChanged) {
    const DomainFilter filter(db::NotInDomainFilter("gone.test", false));
    const struct {
        const char* dump;
        bool changed;
    } cases[] = {
        {"", false},
        {"a@keep.test\tb@keep.test, c@keep.test\nd@keep.test d\n", false},  // tab or blank between key and value
        {"a@keep.test\tb@keep.test,c@keep.test\n", true},                   // the list is written anew
        {"a@keep.test\tb@keep.test\nx@gone.test\ty\n", true},              // a record dropped
        {"a@keep.test\tb@keep.test, c@gone.test\n", true},                  // an element dropped
        {"a@keep.test\tb@keep.test\nnoblank\n", true},                      // a malformed line dropped
    };
    std::ostringstream clogText;
    std::streambuf* saved = std::clog.rdbuf(clogText.rdbuf());
    for (const auto& c : cases) {
        std::ostringstream out;
        db::DataStreamFilter<DomainFilter> stream(filter, &out);
        const std::string text = c.dump;
        stream.filterChunk(std::vector<char>(text.begin(), text.end()));
        stream.finish();
        EXPECT_EQ(stream.changed(), c.changed) << c.dump;
    }
    std::clog.rdbuf(saved);
}

TEST(DataStreamFilter, MalformedLinesAreDropped) {
    const DomainFilter filter(db::NotInDomainFilter("gone.test", false));
    std::ostringstream clogText;
    std::streambuf* saved = std::clog.rdbuf(clogText.rdbuf());
    const std::string out = streamThrough(filter, "novalue@keep.test\t \nnoblank\nok@keep.test v@keep.test\n", 5);
    std::clog.rdbuf(saved);
    EXPECT_EQ(out, "ok@keep.test v@keep.test\n");
    // Only the line without any blank or tab is reported.
    EXPECT_EQ(clogText.str(), "invalid key/value 'noblank'\n");
}

TEST(ReplacementFilters, RefuseTextsThatWouldSplitATableLine) {
    const std::string from = "a@x.test";
    for (const std::string& bad :
         std::vector<std::string>{"b c@x.test", "b\tc@x.test", "b\n@x.test", std::string("b\0c", 3), "", "#b@x.test"}) {
        EXPECT_THROW(db::ReplaceElementFilter(from, bad), std::invalid_argument);
        EXPECT_THROW(db::ReplaceDomainPart("x.test", bad, false), std::invalid_argument);
    }
    try {
        db::ReplaceElementFilter(from, "evil\nkey REJECT");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << "the error must stay on one line";
    }
}

TEST(CheckOutput, FindsErrorLines) {
    struct Case {
        std::string text;
        bool strict;
        bool clean;
    };
    const Case cases[] = {
        {"", false, true},
        {"postmap: warning: stdin, line 1: expected format: key whitespace value\n", false, true},
        {"no colon at all\n", false, true},
        {"postmap: fatal: open database /x.db: No such file or directory\n", false, false},
        {"postmap:    error: bad\n", false, false},
        {"postmap: panic: oops", false, false},
        {"postmap: warning: a\npostmap: fatal: b\n", false, false},  // any line counts
        {"fatal: no tool name before it\n", false, true},            // severity must follow the first colon
        {"postmap: says fatal: later\n", false, true},
        {"postmap:\n", false, true},
        {"postmap: fatal\n", false, true},  // no colon after the word
        // Strict: everything but a warning is an error line.
        {"postmap: notice: something: else\n", true, false},
        {"postmap: warning: something\n", true, true},
    };
    for (const Case& c : cases) EXPECT_EQ(checkOutput(c.text, c.strict), c.clean) << c.text;
}

}  // namespace
