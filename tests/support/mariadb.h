// The panel database server of one test binary: a private MariaDB started
// inside the sandbox by scripts/panel-db.sh (database "kvo", user "admin" with
// its password in /etc/kvo/.kvo.shadow, the panel tables), stopped at the end.
// Register it once per binary:
//   ::testing::AddGlobalTestEnvironment(new boxwarden::test::PanelDatabase);
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace boxwarden::test {

// The server's default socket, where the client library looks for it.
inline const std::string kPanelDbSocket = "/run/mysqld/mysqld.sock";

// The panel database timeouts (connect, query) the environment below puts in
// kvo.conf for the whole test binary.
inline constexpr int kStallTimeoutSeconds = 2;

class PanelDatabase : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

    // Runs statements in "kvo" as the server's root; returns the rows as
    // tab-separated lines. Throws std::runtime_error with the client's error.
    static std::string sql(const std::string& statements);
    // Empties every panel table.
    static void clear();
};

// While it lives the server cannot be reached at its default socket (the
// socket is moved aside), so connecting fails as with a stopped server.
class PanelDatabaseUnreachable {
public:
    PanelDatabaseUnreachable();
    ~PanelDatabaseUnreachable();
    PanelDatabaseUnreachable(const PanelDatabaseUnreachable&) = delete;
    PanelDatabaseUnreachable& operator=(const PanelDatabaseUnreachable&) = delete;
};

// While it lives the server is stopped (SIGSTOP): it accepts connections on
// its socket but answers nothing, as a hung server does.
class PanelDatabaseStalled {
public:
    PanelDatabaseStalled();
    ~PanelDatabaseStalled();
    PanelDatabaseStalled(const PanelDatabaseStalled&) = delete;
    PanelDatabaseStalled& operator=(const PanelDatabaseStalled&) = delete;

private:
    int pid_ = 0;
};

}  // namespace boxwarden::test
