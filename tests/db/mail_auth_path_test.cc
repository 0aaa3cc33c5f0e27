#include "db/mail_auth_path.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

TEST(MailAuthPath, StylesAndExplicitPath) {
    EXPECT_STREQ("/var/lib/tavro/mail/auth/passwd.db", mailAuthDB);
    const std::pair<int, const char*> cases[] = {
        {1, "/var/spool/postfix/tavro/passwd.db"},
        {2, "/var/spool/postfix/tavro/passwd.db"},  // unknown style: unchanged
        {-1, "/var/spool/postfix/tavro/passwd.db"},
        {0, "/var/lib/tavro/mail/auth/passwd.db"},
    };
    for (const auto& [style, path] : cases) {
        mailAuthDBSelectStyle(style);
        EXPECT_STREQ(path, mailAuthDB) << style;
    }
    static const char custom[] = "/tmp/other.db";
    mailAuthDBSetPath(custom);
    EXPECT_EQ(custom, mailAuthDB);  // not copied
    mailAuthDBSelectStyle(0);
}

}  // namespace
