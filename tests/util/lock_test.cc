/*
 * Tests the file-lock helpers. get_md5sum hashes a prefix followed by a text into 32 hex digits,
 * and mk_flock_path uses that digest to name a lock file under /var/lock/files. The C calls
 * mk_lock, mk_nonblock_lock, is_locked, rm_lock and free_lock take, test and release a lock
 * through a file_lock_t handle. tavro::MKLock wraps the same locking in an object that holds the
 * lock until it is destroyed or unlock() is called. A busy non-blocking attempt raises
 * std::runtime_error, and a lock file that cannot be opened raises tavro::SystemError. Several
 * cases fork a child so contention, closed descriptors and changed users are seen as another
 * process would see them.
 */
#include "util/lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "support/child_capture.h"
#include "support/sandbox_env.h"
#include "util/errors.h"

namespace {

TEST(Md5, HexDigestOfPrefixAndText) {
    struct Case {
        const char* prefix;
        const char* text;
        const char* hex;
    };
    const Case cases[] = {
        {nullptr, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"a", "bc", "900150983cd24fb0d6963f7d28e17f72"},
        {"abc", nullptr, "900150983cd24fb0d6963f7d28e17f72"},
        {nullptr, nullptr, "d41d8cd98f00b204e9800998ecf8427e"},
    };
    for (const Case& c : cases) {
        char out[33];
        // The digest goes into the caller's 33-byte buffer (32 hex digits plus terminator), and
        // that same pointer is returned. A null prefix or text adds nothing, so all four splits of
        // "abc" give one digest.
        EXPECT_EQ(out, get_md5sum(c.prefix, c.text, out));
        EXPECT_STREQ(c.hex, out) << (c.prefix ? c.prefix : "(null)") << "+" << (c.text ? c.text : "(null)");
    }
    // The lock path is /var/lock/files plus the digest of the name with no prefix, the same hex as
    // the "abc" cases above.
    EXPECT_EQ("/var/lock/files/900150983cd24fb0d6963f7d28e17f72", mk_flock_path("abc"));
}

// A child process holds the lock of a name; the parent contends for the very
// same lock file.
TEST(MKLock, TwoProcessesContendOnTheHashedLockFile) {
    const std::string name = "/var/spool/postfix/tavro/virtual";
    const std::string marker = "/tmp/child-released";
    unlink(marker.c_str());
    // The child writes to locked once it holds the lock, and it waits on release before letting
    // go; the two pipes fix that order.
    int locked[2], release[2];
    ASSERT_EQ(0, pipe(locked));
    ASSERT_EQ(0, pipe(release));

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child exits 0 only if both pipe steps worked, 1 on a pipe failure and 2 if MKLock threw.
    // _exit skips atexit handlers and the parent's test state.
    if (pid == 0) {
        int status = 0;
        try {
            tavro::MKLock lock(name);
            char c = 'L';
            if (write(locked[1], &c, 1) != 1) status = 1;
            if (read(release[0], &c, 1) != 1) status = 1;
            // Give the parent time to block before the lock goes away.
            usleep(300 * 1000);
            // The marker is made just before the lock leaves scope, so finding it later proves the
            // parent's blocking lock waited for the release.
            FILE* f = fopen(marker.c_str(), "w");
            if (f) fclose(f);
        } catch (...) {
            status = 2;
        }
        _exit(status);
    }

    char c;
    // Blocking until the child reports the lock held ensures every check below meets a busy lock.
    ASSERT_EQ(1, read(locked[0], &c, 1));
    struct stat st;
    ASSERT_EQ(0, stat(mk_flock_path(name.c_str()).c_str(), &st)) << "lock file not made";
    // The lock file must be private to root: mode 0600, owner uid 0.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);

    try {
        // HashedName reaches the same hashed file that the child's one-argument constructor
        // locked. The busy case must raise a plain runtime_error naming the lock, not a
        // SystemError.
        tavro::MKLock busy(name, tavro::MKLock::HashedName, tavro::MKLock::NonBlocking);
        ADD_FAILURE() << "non-blocking lock taken while the child holds it";
    } catch (const tavro::SystemError& e) {
        ADD_FAILURE() << "wrong error: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ("lock(" + name + ") failed: file is already locked", std::string(e.what()));
    }
    // The C non-blocking call still returns a handle while the lock is busy. is_locked is how a
    // caller tells the lock was not taken, and rm_lock on that handle returns 0.
    file_lock_t* raw = mk_nonblock_lock(name.c_str(), 1);
    ASSERT_NE(nullptr, raw);
    EXPECT_EQ(0, raw->fd);
    EXPECT_FALSE(is_locked(raw));
    EXPECT_EQ(0, rm_lock(raw));

    // Only after this write does the child start its 300 ms pause and release, so the blocking
    // MKLock below must wait for it.
    ASSERT_EQ(1, write(release[1], "R", 1));
    {
        tavro::MKLock mine(name);
        EXPECT_TRUE(mine.locked());
        EXPECT_EQ(0, access(marker.c_str(), F_OK)) << "blocking lock returned before the child let go";
        // path() reports the hashed file, the same one mk_flock_path gives.
        EXPECT_EQ(mk_flock_path(name.c_str()), mine.path());
    }
    // A zero exit confirms the child's own lock and pipe steps all succeeded.
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {locked[0], locked[1], release[0], release[1]}) close(fd);
}

TEST(MKLock, PlainNameAndEarlyUnlock) {
    const std::string name = std::string(kLockDir) + "/plain.lock";
    // PlainName uses the given path itself as the lock file instead of hashing it.
    tavro::MKLock first(name, tavro::MKLock::PlainName);
    EXPECT_EQ(name, first.path());
    EXPECT_EQ(0, access(name.c_str(), F_OK));
    // A second open file description contends like another process would.
    EXPECT_THROW(tavro::MKLock(name, tavro::MKLock::PlainName, tavro::MKLock::NonBlocking),
                 std::runtime_error);
    // unlock() releases the lock before destruction. After it, locked() is false and a fresh
    // non-blocking attempt succeeds.
    first.unlock();
    EXPECT_FALSE(first.locked());
    tavro::MKLock second(name, tavro::MKLock::PlainName, tavro::MKLock::NonBlocking);
    EXPECT_TRUE(second.locked());
}

// A lock file is opened as it is, never truncated, and never through a link
// planted in its place.
TEST(MKLock, LockFileIsNeitherTruncatedNorFollowed) {
    const std::string name = std::string(kLockDir) + "/kept.lock";
    {
        // The text written beforehand must survive taking the lock, which shows the file is opened
        // without truncation.
        std::ofstream(name) << "kept\n";
        tavro::MKLock lock(name, tavro::MKLock::PlainName);
        EXPECT_TRUE(lock.locked());
    }
    std::ifstream in(name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ("kept\n", text);

    const std::string victim = "/tmp/victim";
    std::ofstream(victim) << "precious\n";
    const std::string hashed = mk_flock_path("/var/spool/postfix/tavro/virtual");
    // A symbolic link is planted where the name's hashed lock file would go, pointing at a file
    // outside the lock directory.
    ASSERT_EQ(0, symlink(victim.c_str(), hashed.c_str()));
    file_lock_t* lock = mk_lock("/var/spool/postfix/tavro/virtual", 1);
    // Locking through the link must fail rather than open the target, and the target's text must
    // stay intact.
    EXPECT_FALSE(is_locked(lock));
    rm_lock(lock);
    std::ifstream again(victim);
    std::string after((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_EQ("precious\n", after);
    unlink(hashed.c_str());
}

// Run with standard input closed, open() gives the lock file descriptor 0:
// the lock must still count as held, and releasing it must let it go.
TEST(MKLock, HeldAndReleasedWithStandardInputClosed) {
    auto r = boxwarden::test::runInChild([] {
        // Closing standard input frees descriptor 0 for the next open() that mk_lock makes.
        close(STDIN_FILENO);
        const char* name = "/var/spool/postfix/tavro/virtual";
        file_lock_t* lock = mk_lock(name, 1);
        if (!is_locked(lock)) return 1;
        // While the lock is held, descriptor 0 must be closed again, so the lock file does not
        // stay in the standard-input slot.
        if (fcntl(STDIN_FILENO, F_GETFD) != -1) return 2;  // slot 0 left free
        if (rm_lock(lock) != 0) return 3;
        // A non-blocking lock succeeding here proves rm_lock really released the first one.
        file_lock_t* again = mk_nonblock_lock(name, 1);
        int status = is_locked(again) ? 0 : 4;
        rm_lock(again);
        return status;
    });
    EXPECT_EQ(0, r.status) << r.err;
}

// Any local user may be hostile: it cannot open a lock file to hold its
// lock, nor have a lock file or lock directory of its own making used. A
// root lock file of another mode is corrected; a refusal names the file and
// changes nothing.
TEST(MKLock, OnlyRootsLockFilesAndDirectoryAreUsed) {
    // These cases rewrite owners and modes under the real lock directory, so they run only in the
    // sandbox.
    if (!boxwarden::test::inSandbox()) GTEST_SKIP() << "changes /var/lock/files";
    const struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    const char* name = "/var/spool/postfix/tavro/virtual";
    const std::string path = mk_flock_path(name);
    struct Case {
        const char* what;
        uid_t dirOwner;
        mode_t dirMode;
        int fileOwner;  // -1: no file beforehand
        mode_t fileMode;
        bool taken;
        std::string refused;  // the file named in the error
        const char* reason;
    };
    // A refused case expects the quoted file path followed by its reason in the child's error
    // output, and expects nothing on disk to change.
    const Case cases[] = {
        {"fresh", 0, 0755, -1, 0, true, "", ""},
        {"old mode corrected", 0, 0755, 0, 0644, true, "", ""},
        {"tighter directory", 0, 0700, 0, 0, true, "", ""},
        {"file of nobody's", 0, 0755, static_cast<int>(nobody->pw_uid), 0600, false, path, "lock file not owned by root"},
        {"directory of nobody's", nobody->pw_uid, 0755, -1, 0, false, kLockDir, "lock directory not owned by root"},
        {"world-writable directory", 0, 01777, -1, 0, false, kLockDir, "lock directory writable by others"},
        {"group-writable directory", 0, 0775, 0, 0600, false, kLockDir, "lock directory writable by others"},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty directory and sets file and directory owner and mode. It
        // then locks in a child, so a thrown refusal shows up as a non-zero child status.
        boost::filesystem::remove_all(kLockDir);
        ASSERT_EQ(0, mkdir(kLockDir, 0700));
        if (c.fileOwner >= 0) {
            std::ofstream(path) << "";
            ASSERT_EQ(0, chown(path.c_str(), c.fileOwner, 0));
            ASSERT_EQ(0, chmod(path.c_str(), c.fileMode));
        }
        ASSERT_EQ(0, chown(kLockDir, c.dirOwner, 0));
        ASSERT_EQ(0, chmod(kLockDir, c.dirMode));
        auto r = boxwarden::test::runInChild([&] {
            tavro::MKLock lock(name);
            return lock.locked() ? 0 : 1;
        });
        struct stat st {};
        const bool exists = stat(path.c_str(), &st) == 0;
        if (c.taken) {
            EXPECT_EQ(0, r.status) << c.what << ": " << r.err;
            // A taken lock leaves the file root-owned with mode 0600, which is how the file with
            // mode 0644 gets corrected.
            EXPECT_TRUE(exists && st.st_uid == 0 && (st.st_mode & 07777) == 0600) << c.what;
        } else {
            EXPECT_NE(0, r.status) << c.what;
            EXPECT_NE(std::string::npos, r.err.find("\"" + c.refused + "\": " + c.reason)) << c.what << ": " << r.err;
            // A refused pre-existing file must keep exactly the owner and mode set above, and
            // where there was no file, none may appear.
            if (c.fileOwner >= 0) {
                EXPECT_TRUE(exists && st.st_uid == static_cast<uid_t>(c.fileOwner) &&
                            (st.st_mode & 07777) == c.fileMode)
                    << c.what << ": the refused file changed";
            } else {
                EXPECT_FALSE(exists) << c.what << ": a lock file was made in a refused directory";
            }
        }
    }
    boost::filesystem::remove_all(kLockDir);
    ASSERT_EQ(0, mkdir(kLockDir, 0755));

    // What root made, nobody cannot open at all, so never hold.
    { tavro::MKLock made(name); }
    auto r = boxwarden::test::runInChild([&] {
        // Status 9 separates a failed switch to nobody from a file that nobody could open.
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) return 9;
        return open(path.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1;
    });
    EXPECT_EQ(0, r.status) << "nobody opened a lock file";
}

TEST(MKLock, MissingLockDirectoryFails) {
    if (!boxwarden::test::inSandbox()) GTEST_SKIP() << "removes /var/lock/files";
    boost::filesystem::remove_all(kLockDir);
    try {
        // With the directory gone, opening the lock file fails with ENOENT, which MKLock reports
        // as a SystemError with the message "lock() failed".
        tavro::MKLock lock("/etc/postfix/master.cf");
        ADD_FAILURE() << "lock taken without a lock directory";
    } catch (const tavro::SystemError& e) {
        EXPECT_EQ(ENOENT, e.code());
        EXPECT_EQ("lock() failed", e.message());
    }
    // The C call returns a handle rather than null here. Its fd is -1, it is not locked, and
    // free_lock releases it.
    file_lock_t* raw = mk_lock("/etc/postfix/master.cf", 1);
    ASSERT_NE(nullptr, raw);
    EXPECT_EQ(-1, raw->fd);
    EXPECT_FALSE(is_locked(raw));
    EXPECT_EQ(0, free_lock(raw));
    // rm_lock on a null handle reports -1.
    EXPECT_EQ(-1, rm_lock(nullptr));
    // The directory is recreated for the tests that follow.
    mkdir(kLockDir, 0755);
}

}  // namespace
