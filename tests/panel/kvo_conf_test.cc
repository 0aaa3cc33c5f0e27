/*
 * Tests the configuration reader and the kvo.conf accessors built on it. Reader cases write text
 * to a temporary file, parse it into a ConfTable, then check lookups, entry counts, capacity, the
 * sorted flag, and -1 with errno on failure. The KvoConf fixture runs only in a sandbox and
 * deletes KVO_CONF_PATH before each case, because the accessors load that file once per process
 * and fall back to compile-time defaults.
 */
#include "panel/kvo_conf.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "support/sandbox_env.h"

// AddressSanitizer reserves far more address space than any limit the test
// could set: gcc says so with __SANITIZE_ADDRESS__, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define BOXWARDEN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BOXWARDEN_TEST_ASAN 1
#endif
#endif
#ifndef BOXWARDEN_TEST_ASAN
// Zero when neither compiler reports AddressSanitizer, so the address-space part of the read-error
// test runs.
#define BOXWARDEN_TEST_ASAN 0
#endif

namespace {

// mkstemp replaces the XXXXXX in place and creates the file, so the returned path is unique. The
// binary stream writes the bytes unchanged, so "\r\n" reaches the reader as is. The caller must
// unlink the file.
std::string writeFile(const std::string& content) {
    char path[] = "/tmp/kvoconfXXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// The file is removed before returning. A failed read is recorded by EXPECT_EQ, but the table is
// still returned so the caller's checks also run.
ConfTable readConf(const std::string& content) {
    std::string path = writeFile(content);
    ConfTable table(conf_new_r());
    EXPECT_EQ(0, conf_read_file_r(path.c_str(), table.get()));
    unlink(path.c_str());
    return table;
}

struct LineCase {
    const char* content;
    const char* name;
    const char* expected;  // null: the line must be rejected
};

// Accepted lines show that whitespace and '#' comments are trimmed even with no space before '#',
// inner spaces are kept, CR is dropped, and the last line needs no newline. Rejected lines use
// '=', lack a value, are commented out, or use a hyphen. "MY-NAME" is checked both whole and as
// "MY", so no prefix entry is stored either.
TEST(ConfReader, LineSyntax) {
    const LineCase cases[] = {
        {"TAVRO_MAILNAMES_D /home/mail\n", "TAVRO_MAILNAMES_D", "/home/mail"},
        {"TAVRO_MAILNAMES_D /home/mail   \t\n", "TAVRO_MAILNAMES_D", "/home/mail"},
        {"TAVRO_MAILNAMES_D /home/mail   # where mail lives\n", "TAVRO_MAILNAMES_D", "/home/mail"},
        {"TAVRO_MAILNAMES_D /home/mail#tight comment\n", "TAVRO_MAILNAMES_D", "/home/mail"},
        {"  \t NAME \t value with  inner spaces \n", "NAME", "value with  inner spaces"},
        {"NAME last line without newline", "NAME", "last line without newline"},
        {"NAME crlf\r\n", "NAME", "crlf"},
        {"lower_Case9 x\n", "lower_Case9", "x"},
        {"NAME=value\n", "NAME", nullptr},
        {"NAME= value\n", "NAME", nullptr},
        {"NAME\n", "NAME", nullptr},
        {"NAME", "NAME", nullptr},
        {"NAME    # no value\n", "NAME", nullptr},
        {"NAME #\n", "NAME", nullptr},
        {"# NAME value\n", "NAME", nullptr},
        {"MY-NAME value\n", "MY-NAME", nullptr},
        {"MY-NAME value\n", "MY", nullptr},
        {"=value\n", "", nullptr},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.content);
        ConfTable table = readConf(c.content);
        const char* got = conf_get_r(c.name, table.get());
        if (c.expected) {
            EXPECT_STREQ(c.expected, got);
        } else {
            EXPECT_EQ(nullptr, got) << got;
        }
    }
}

TEST(ConfReader, MalformedLinesAreSkippedAndLaterDefinitionWins) {
    ConfTable table = readConf(
        "# panel settings\n"
        "\n"
        "A first\n"
        "BROKEN=1\n"
        "B   \n"
        "C kept\n"
        "A second # override\n");
    EXPECT_STREQ("second", conf_get_r("A", table.get()));
    EXPECT_STREQ("kept", conf_get_r("C", table.get()));
    EXPECT_EQ(nullptr, conf_get_r("BROKEN", table.get()));
    EXPECT_EQ(nullptr, conf_get_r("B", table.get()));
    // Count 2 is A and C: the second A replaced the first instead of adding an entry. Reading a
    // file leaves the table sorted.
    EXPECT_EQ(2u, table->count);  // one entry for A
    EXPECT_EQ(1, table->sorted);
}

TEST(ConfReader, GrowsPastTwentyAndFortyEntriesAndFindsEveryName) {
    std::string content;
    // Names are written from 85 down to 1, so lookups depend on the table being sorted correctly;
    // "VAR_10" sorts before "VAR_9" as a string.
    for (int i = 85; i > 0; --i) content += "VAR_" + std::to_string(i) + " value " + std::to_string(i) + "\n";
    ConfTable table = readConf(content);
    EXPECT_EQ(85u, table->count);
    // Capacity doubles from 20, and 85 entries fit only after the third doubling.
    EXPECT_EQ(160u, table->capacity);  // 20 -> 40 -> 80 -> 160
    for (int i = 1; i <= 85; ++i) {
        std::string name = "VAR_" + std::to_string(i);
        const char* got = conf_get_r(name.c_str(), table.get());
        ASSERT_NE(nullptr, got) << name;
        EXPECT_EQ("value " + std::to_string(i), got);
    }
    EXPECT_EQ(nullptr, conf_get_r("VAR_0", table.get()));
    EXPECT_EQ(nullptr, conf_get_r("VAR_86", table.get()));
}

// At i == 19 the 20th entry still fits in 20 slots. The 21st entry doubles capacity to 40, and the
// 41st doubles it to 80. conf_set_r alone leaves sorted at 0.
TEST(ConfReader, CapacityStepsAndUnsortedLookups) {
    ConfTable table(conf_new_r());
    for (int i = 0; i < 41; ++i) {
        std::string name = "N" + std::to_string(40 - i);
        ASSERT_EQ(0, conf_set_r(name.c_str(), name.c_str(), table.get()));
        if (i == 19) {
            EXPECT_EQ(20u, table->capacity);
        }
        if (i == 20) {
            EXPECT_EQ(40u, table->capacity);
        }
        if (i == 40) {
            EXPECT_EQ(80u, table->capacity);
        }
    }
    // Before sorting, lookups must still find names inserted out of order.
    EXPECT_EQ(0, table->sorted);
    EXPECT_STREQ("N7", conf_get_r("N7", table.get()));
    // Setting an existing name replaces its value, so the count stays at 41; conf_finalize_r then
    // sorts the table.
    ASSERT_EQ(0, conf_set_r("N7", "replaced", table.get()));
    EXPECT_EQ(41u, table->count);
    conf_finalize_r(table.get());
    EXPECT_STREQ("replaced", conf_get_r("N7", table.get()));
    EXPECT_STREQ("N0", conf_get_r("N0", table.get()));
    EXPECT_STREQ("N40", conf_get_r("N40", table.get()));
}

TEST(ConfReader, LongLineIsReadWhole) {
    std::string value(10000, 'v');
    // The space inside the 10000-byte value must survive, and the whole value must be longer than
    // any small fixed buffer.
    value[5000] = ' ';
    ConfTable table = readConf("LONG " + value + "\nAFTER yes\n");
    EXPECT_EQ(value, conf_get_r("LONG", table.get()));
    EXPECT_STREQ("yes", conf_get_r("AFTER", table.get()));
}

TEST(ConfReader, MissingFileFailsWithErrno) {
    ConfTable table(conf_new_r());
    errno = 0;
    EXPECT_EQ(-1, conf_read_file_r("/tmp/no-such-dir/kvo.conf", table.get()));
    EXPECT_EQ(ENOENT, errno);
    // A null table is passed only to show that conf_free_r accepts it.
    conf_free_r(nullptr);  // accepted
}

// A read that stops on an error is a failed read, never a shorter file: the
// lines after the failure would be silently dropped.
TEST(ConfReader, ReadErrorFailsInsteadOfDroppingTheRest) {
    ConfTable table(conf_new_r());
    errno = 0;
    // Reading a directory fails with EISDIR, and the reader returns -1 rather than an empty table.
    EXPECT_EQ(-1, conf_read_file_r("/tmp", table.get()));
    EXPECT_EQ(EISDIR, errno);

#if BOXWARDEN_TEST_ASAN
    GTEST_SKIP() << "an address space limit cannot be set under AddressSanitizer";
#else
    // A line far longer than the memory the reader may take makes getline
    // stop with ENOMEM. The file is sparse, so it costs no memory itself.
    const std::string path = writeFile("FIRST 1\n");
    // 512 << 20 bytes is 512 MiB.
    const off_t kLineBytes = off_t(512) << 20;
    {
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // The file holds "FIRST 1\n" (8 bytes), so the zero-filled hole begins right after it and
        // forms a single 512 MiB line with no newline.
        ASSERT_EQ(0, ftruncate(fd, 8 + kLineBytes));
        ASSERT_EQ(8 + kLineBytes, lseek(fd, 0, SEEK_END));
        ASSERT_EQ(8, write(fd, "\nLAST 2\n", 8));
        close(fd);
    }
    // Only the forked child lowers its address-space limit, so the test process keeps its normal
    // memory.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long pages = 0;
        // The first field of statm is the process size in pages. With 4096-byte pages and 10000
        // pages, the limit is 40960000 bytes plus 64 MiB, well below the 512 MiB line.
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = rlim_t(pages) * sysconf(_SC_PAGESIZE) + (rlim_t(64) << 20);
        // Exit code 3 marks a limit that could not be set, and 1 marks a wrong result.
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
        ConfTable conf(conf_new_r());
        errno = 0;
        int rc = conf_read_file_r(path.c_str(), conf.get());
        // _exit leaves the process without running the test framework's exit handlers in the
        // child.
        _exit(rc == -1 && errno == ENOMEM ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    unlink(path.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
}

// The accessors load /etc/kvo/kvo.conf once per process; each test case runs
// in its own process and sandbox.
class KvoConf : public ::testing::Test {
protected:
    void SetUp() override {
        // The unlink makes every case start with no kvo.conf file.
        if (!boxwarden::test::inSandbox()) GTEST_SKIP() << "writes /etc/kvo";
        unlink(KVO_CONF_PATH);
    }
    void writeKvoConf(const std::string& content) { std::ofstream(KVO_CONF_PATH) << content; }
};

TEST_F(KvoConf, MissingFileFallsBackToDefaults) {
    EXPECT_STREQ("/var/qmail/mailnames", kvoConfGetDefaultByIndex(TAVRO_MAILNAMES_D));
    EXPECT_STREQ("/", kvoConfGetDefaultByIndex(COURIER_IMAP_ROOT_D));
    EXPECT_STREQ("apache2", kvoConfGetDefaultByIndex(HTTPD_SERVICE));
    EXPECT_STREQ("/opt/kvo", kvoConfGetDefaultByIndex(PRODUCT_ROOT_D));
    EXPECT_EQ(nullptr, kvoConfGet("TAVRO_MAILNAMES_D"));
    EXPECT_EQ(nullptr, kvoConfGetByIndex(TAVRO_MAILNAMES_D));
    EXPECT_STREQ("/opt/kvo", kvoConfGetDefault("PRODUCT_ROOT_D"));
    // The lowest sentinel name has a default value of its own.
    EXPECT_STREQ("_MIN_POSSIBLE_KVO_CONF_VAR_VALUE", kvoConfGetDefault("_MIN_POSSIBLE_KVO_CONF_VAR_NAME"));
    // Both -1 and KVO_CONF_VARIABLES are outside the index range, so both give null.
    EXPECT_EQ(nullptr, kvoConfGetDefaultByIndex(-1));
    EXPECT_EQ(nullptr, kvoConfGetDefaultByIndex(KVO_CONF_VARIABLES));

    // A failed load is not remembered: the file is picked up once it appears.
    writeKvoConf("TAVRO_MAILNAMES_D /home/mail\n");
    // The earlier load failed, so this call tries again and finds the new file.
    EXPECT_STREQ("/home/mail", kvoConfGetDefaultByIndex(TAVRO_MAILNAMES_D));
}

TEST_F(KvoConf, FileValuesOverrideDefaultsAndAreLoadedOnce) {
    writeKvoConf(
        "TAVRO_MAILNAMES_D /home/mail   # moved\n"
        "PRODUCT_ROOT_D /usr/local/kvo\n"
        "NO_RESTART_DAEMON 1\n");
    EXPECT_STREQ("/home/mail", kvoConfGetDefaultByIndex(TAVRO_MAILNAMES_D));
    EXPECT_STREQ("/usr/local/kvo", kvoConfGetDefault("PRODUCT_ROOT_D"));
    EXPECT_STREQ("/", kvoConfGetDefaultByIndex(COURIER_IMAP_ROOT_D));
    EXPECT_STREQ("1", kvoConfGet("NO_RESTART_DAEMON"));
    // HTTPD_SERVICE is absent from the file, so the lookup without a default gives null, while the
    // default lookup would give "apache2".
    EXPECT_EQ(nullptr, kvoConfGetByIndex(HTTPD_SERVICE));

    // Later changes to the file are not seen during a run.
    writeKvoConf("TAVRO_MAILNAMES_D /elsewhere\n");
    // The file has already been loaded, so its rewrite is ignored.
    EXPECT_STREQ("/home/mail", kvoConfGetDefaultByIndex(TAVRO_MAILNAMES_D));
}

TEST_F(KvoConf, UnknownNameIsReportedOnBothStreams) {
    // The upper sentinel is unknown, and a lowercase spelling does not match, so names are
    // case-sensitive.
    const char* const unknown[] = {"NO_SUCH_VARIABLE", "_MAX_POSSIBLE_KVO_CONF_VAR_NAME", "tavro_mailnames_d"};
    for (const char* name : unknown) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        errno = ENOENT;
        EXPECT_EQ(nullptr, kvoConfGetDefault(name));
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        std::string expected =
            std::string("variable '") + name + "' isn't found neither in /etc/kvo/kvo.conf nor in compile-time defaults\n";
        // The same message is printed to both stderr and stdout.
        EXPECT_EQ(expected, err);
        EXPECT_EQ(expected, out);
    }
}

}  // namespace
