// The panel rows every panel database test starts from, a fresh credentials
// database, the log hook recorder, and the admin password file put back
// after each test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "db/db_test_support.h"
#include "db/mail_auth.h"
#include "db/mail_auth_path.h"
#include "db/panel_db.h"
#include "support/mariadb.h"

namespace dbtest {

// example.com has two aliases and three mail names (john with two mail
// aliases); lonely.org has one mail name and no aliases, empty.test nothing. The decoys are what a wrongly quoted or
// wrongly encoded name would match instead: "back\slash.test" read without
// its backslash, "münchen.test" read as Latin-1.
inline const char kPanelRows[] = R"SQL(
INSERT INTO Limits (id, limit_name, value) VALUES (10, 'mbox_quota', '5000'), (10, 'disk_space', '-1'),
  (11, 'mbox_quota', NULL);
INSERT INTO domains (id, name, limits_id) VALUES (1, 'example.com', 10), (2, 'lonely.org', NULL),
  (3, 'nulllimit.test', 11), (4, 'q''uote.test', NULL), (5, 'back\\slash.test', NULL),
  (6, 'backslash.test', NULL), (7, 'münchen.test', NULL), (8, 'mÃ¼nchen.test', NULL),
  (9, 'empty.test', NULL);
INSERT INTO domainaliases (name, dom_id) VALUES ('alias1.com', 1), ('alias2.com', 1), ('a''lias.test', 4),
  ('decoy.test', 6);
INSERT INTO mail (id, mail_name, dom_id, mbox_quota) VALUES (1, 'john', 1, -1), (2, 'mary', 1, 1000),
  (3, 'solo', 1, -1), (4, 'o''brien', 4, -1), (5, 'obrien', 4, 250), (6, 'x', 6, -1), (7, 'y', 5, -1),
  (8, 'jörg', 7, -1), (9, 'decoy', 8, -1), (10, 'nolimit', 2, -1), (11, 'nulled', 3, -1);
INSERT INTO mail_aliases (mn_id, alias) VALUES (1, 'jj'), (1, 'johnny'), (4, 'ob''alias'), (5, 'decoy'),
  (8, 'jörgen'), (9, 'decoy');
INSERT INTO misc (param, val) VALUES ('message_submission', 'true'), ('upper', 'TRUE'), ('no', 'false'),
  ('q''param', 'true'), ('nothing', NULL);
)SQL";

inline std::string readShadow() {
    std::ifstream in(kAdminPasswordFile);
    std::string line;
    std::getline(in, line);
    return line;
}

class PanelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::ifstream in(kAdminPasswordFile);
        std::ostringstream text;
        text << in.rdbuf();
        shadow_ = text.str();
        boxwarden::test::PanelDatabase::clear();
        boxwarden::test::PanelDatabase::sql(kPanelRows);
        mailAuthDBSelectStyle(1);
        ASSERT_EQ(0, mailAuthRecreateDB());
    }
    void TearDown() override {
        mailAuthDBSelectStyle(1);
        std::ofstream(kAdminPasswordFile, std::ios::trunc) << shadow_;
        chmod(kAdminPasswordFile, 0600);
    }

    LogCapture log;

private:
    std::string shadow_;
};

// Moves the panel's Limits table aside while alive, so limit queries fail.
class LimitsTableAway {
public:
    LimitsTableAway() { boxwarden::test::PanelDatabase::sql("RENAME TABLE Limits TO LimitsAway"); }
    ~LimitsTableAway() { boxwarden::test::PanelDatabase::sql("RENAME TABLE LimitsAway TO Limits"); }
    LimitsTableAway(const LimitsTableAway&) = delete;
    LimitsTableAway& operator=(const LimitsTableAway&) = delete;
};

}  // namespace dbtest
