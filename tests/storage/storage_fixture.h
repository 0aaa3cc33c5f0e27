// Shared helpers of the storage tests: small file fixtures at the real mail
// paths inside the sandbox, and the ids of "popuser".
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox_env.h"

namespace storage_test {

namespace fs = boost::filesystem;

inline const std::string kMailnames = "/var/qmail/mailnames";

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

inline std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool present(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

inline struct stat lstatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    return st;
}

struct Popuser {
    uid_t uid;
    gid_t gid;
};

inline Popuser popuser() {
    struct passwd* pw = ::getpwnam("popuser");
    if (!pw) throw std::runtime_error("popuser missing from the sandbox");
    return {pw->pw_uid, pw->pw_gid};
}

// Every test touches real system paths, so it must run in the sandbox. Each
// case leaves those paths as it found them: whatever it added below the
// folders it may write to is removed again, so cases can share one sandbox.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!boxwarden::test::inSandbox()) GTEST_SKIP() << "only inside scripts/sandbox.sh";
        for (const char* dir : kScratchDirs) before_.push_back(entries(dir));
    }
    void TearDown() override {
        if (before_.empty()) return;
        for (size_t i = 0; i < kScratchDirs.size(); ++i)
            for (const std::string& name : entries(kScratchDirs[i]))
                if (!before_[i].count(name)) fs::remove_all(fs::path(kScratchDirs[i]) / name);
    }

private:
    static inline const std::vector<const char*> kScratchDirs = {"/var/qmail/mailnames", "/var/qmail", "/tmp",
                                                                 "/etc/kvo", "/home"};
    static std::set<std::string> entries(const char* dir) {
        std::set<std::string> names;
        boost::system::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            names.insert(it->path().filename().string());
        return names;
    }
    std::vector<std::set<std::string>> before_;
};

}  // namespace storage_test
