#include "db/mysql_connection.h"

#include <gtest/gtest.h>

#include <string>

#include "db/panel_fixture.h"
#include "support/mariadb.h"

namespace {

using tavro::mysql::Connection;
using tavro::mysql::fetch;
using tavro::mysql::Insertion;
using tavro::mysql::mError;
using tavro::mysql::Result;
using tavro::mysql::Row;

class MysqlTest : public dbtest::PanelFixture {};

// The one value of a one-row, one-column result.
std::string single(Result result, const std::string& column) {
    Row row;
    EXPECT_TRUE(result.fetch(row));
    std::string value = row[column].value;
    EXPECT_FALSE(result.fetch(row));
    EXPECT_TRUE(row.empty());
    return value;
}

TEST_F(MysqlTest, InsertionModes) {
    Connection c;
    // A value is escaped, then the mode is back to raw.
    EXPECT_EQ("q'uote.test",
              single(c << "SELECT name FROM domains WHERE name='" << Insertion::value << "q'uote.test" << "'" << fetch,
                     "name"));
    EXPECT_EQ("back\\slash.test", single(c << "SELECT name FROM domains WHERE name='" << Insertion::value
                                           << "back\\slash.test" << "'" << fetch,
                                         "name"));
    // A name has its backticks doubled; numbers go in as printed.
    EXPECT_EQ("john", single(c << "SELECT `" << Insertion::name << "mail_name" << "` FROM mail WHERE id=" << 1
                               << fetch,
                             "mail_name"));
    EXPECT_EQ("7", single(c << "SELECT 7 AS `" << Insertion::name << "we`ird" << "`" << fetch, "we`ird"));
    // Raw is raw: the caller's own SQL.
    EXPECT_EQ("2", single(c << "SELECT " << Insertion::raw << "1+1" << " AS n" << fetch, "n"));
    // Writable character arrays and pointers are strings too, not raw text.
    char array[] = "q'uote.test";
    char* pointer = array;
    EXPECT_EQ("q'uote.test",
              single(c << "SELECT name FROM domains WHERE name='" << Insertion::value << array << "'" << fetch, "name"));
    EXPECT_EQ("q'uote.test",
              single(c << "SELECT name FROM domains WHERE name='" << Insertion::value << pointer << "'" << fetch, "name"));
}

TEST_F(MysqlTest, RowsAndFields) {
    Connection c;
    Result result = c << "SELECT NULL AS n, CONCAT('a', CHAR(0), 'b') AS bin, '' AS empty" << fetch;
    Row row;
    ASSERT_TRUE(result.fetch(row));
    EXPECT_EQ(3u, row.size());
    EXPECT_TRUE(row["n"].null);
    EXPECT_FALSE(row["empty"].null);
    EXPECT_EQ(std::string("a\0b", 3), row["bin"].value);
    EXPECT_EQ(3u, row["bin"].length);
    try {
        (void)row["nope"];
        FAIL();
    } catch (const mError& e) {
        EXPECT_STREQ("No field named nope in result set", e.what());
    }
    // A statement without rows is not a failure.
    Result none = c << "SET @x = 1" << fetch;
    EXPECT_FALSE(none.fetch(row));
}

TEST_F(MysqlTest, Errors) {
    Connection c;
    try {
        Result dup = c << "SELECT 1 AS a, 2 AS a" << fetch;
        Row row;
        dup.fetch(row);
        FAIL();
    } catch (const mError& e) {
        EXPECT_STREQ("duplicated field a", e.what());
    }
    try {
        c << "SELEC oops" << fetch;
        FAIL();
    } catch (const mError& e) {
        std::string text = e.what();
        EXPECT_EQ(0u, text.find("MySQL error 1064: You have an error in your SQL syntax")) << text;
        const std::string context = " executing query: SELEC oops";
        EXPECT_EQ(text.size() - context.size(), text.rfind(context)) << text;
    }
    // The failed text is gone: the next query starts clean.
    EXPECT_EQ("1", single(c << "SELECT 1 AS one" << fetch, "one"));
    EXPECT_STREQ("Unknown error\n while testing", mError(c.handle(), " while testing").what());
}

TEST_F(MysqlTest, ConnectionOwnership) {
    Connection later(false);
    EXPECT_EQ(nullptr, later.handle());
    later.open();
    EXPECT_NE(nullptr, later.handle());

    MysqlHandle mine(db_connect());
    ASSERT_TRUE(mine);
    {
        Connection borrowed(mine.get());
        EXPECT_EQ("1", single(borrowed << "SELECT 1 AS one" << fetch, "one"));
    }
    // Still open: the borrowing connection did not close it.
    EXPECT_EQ(0, mysql_ping(mine.get()));

    boxwarden::test::PanelDatabaseUnreachable unreachable;
    ::testing::internal::CaptureStderr();
    try {
        Connection failing;
        FAIL();
    } catch (const mError& e) {
        EXPECT_STREQ("connection failed", e.what());
    }
    ::testing::internal::GetCapturedStderr();
}

TEST_F(MysqlTest, BoolMiscParam) {
    struct Case {
        const char* param;
        bool expected;
    } cases[] = {
        {"message_submission", true}, {"upper", false},      {"no", false},
        {"missing", false},           {"nothing", false},    {"q'param", true},
        {"x' OR '1'='1", false},
    };
    Connection c;
    for (const Case& k : cases) EXPECT_EQ(k.expected, tavro::mysql::getBoolMiscParamSafe(k.param, c)) << k.param;

    // Errors are a warning on the error stream and read as false.
    Connection notYet(false);
    {
        boxwarden::test::PanelDatabaseUnreachable unreachable;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(tavro::mysql::getBoolMiscParamSafe("message_submission", notYet));
        std::string err = ::testing::internal::GetCapturedStderr();
        const std::string warning =
            "Warning: MySQL Error on Mail Authentication Type query: connection failed, ignored\n";
        EXPECT_EQ(err.size() - warning.size(), err.rfind(warning)) << err;
    }
    // The abandoned query left nothing behind: once the server is back the same connection reads the setting.
    EXPECT_TRUE(tavro::mysql::getBoolMiscParamSafe("message_submission", notYet));
}

}  // namespace
