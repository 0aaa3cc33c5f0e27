// The command front end as the panel sees it: the built binary's output on
// both streams and its exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox_env.h"

namespace {

using boxwarden::test::runBoxwarden;

const std::string kShortUsage =
    "Usage: boxwarden <COMMAND> <COMMAND OPTIONS...>\n"
    "\t for a complete list of commands use ``boxwarden --help-commands''\n"
    "\t for help on syntax for a particular command use ``boxwarden <COMMAND> --help''\n"
    "\t for legacy complete help use ``boxwarden --help-legacy''\n";

// The catalogue's name column, in the order the panel's help shows it.
const char* const kRowNames[] = {
    "--add-mailname", "--remove-mailname", "--rename-mailname", "--add-mailbox", "--remove-mailbox",
    "--get-mailbox-size", "--set-password", "--set-mailbox-disk-quota", "--add-redirect", "--remove-redirect",
    "--set-autoresponder", "--reset-autoresponder", "--add-alias", "--remove-alias", "--add-domain",
    "--remove-domain", "--turn-on-domain", "--turn-off-domain", "--set-domain-disk-quota",
    "--add-badmailfrom", "--remove-badmailfrom", "--set-bounce", "--set-catchall", "--set-reject",
    "--unset-reject", "--add-whitelist", "--remove-whitelist", "--set-maps-protection",
    "--set-accounts-format", "--features", "--set-max-letter-size", "--get-max-letter-size",
    "--get-mailbox-size-limit", "--list-attachments", "--add-attachment", "--remove-attachment",
    "--update-spf", "--add-domain-alias", "--del-domain-alias", "--rename-domain-alias", "--add-handler",
    "--update-handler", "--remove-handler", "--disable-handler", "--enable-handler", "--check-handler",
    "--set-domain-key", "--remove-domain-key", "--set-mail-params", "--start-service", "--stop-service",
    "--restart-service", "--reload-service", "--status-service", "-p, --start-smtpd", "-o, --stop-smtpd",
    "-r, --restart-smtpd", "-s, --status-smtpd", "-l, --start-qmail-send", "-m, --stop-qmail-send",
    "-i, --start-maild", "-t, --stop-maild", "-z, --restart-maild", "-e, --status-maild",
    "-a, --enable-message-submission", "-b, --disable-message-submission", "--help-commands", "--help-legacy",
    "-h, --help",
};

const std::string kIndent(8, ' ');

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool isContinuation(const std::string& line) {
    return line.compare(0, kIndent.size(), kIndent) == 0 && line.size() > kIndent.size() &&
           line[kIndent.size()] != ' ';
}

bool contains(const std::vector<std::string>& v, const std::string& line) {
    return std::find(v.begin(), v.end(), line) != v.end();
}

// $features['Name'] = true;  or false, or a non-empty double-quoted text.
bool isAssignment(const std::string& line) {
    const std::string head = "$features['";
    if (line.compare(0, head.size(), head) != 0) return false;
    std::size_t end = line.find("'] = ", head.size());
    if (end == std::string::npos || end == head.size()) return false;
    for (std::size_t i = head.size(); i < end; ++i)
        if (!std::isalnum(static_cast<unsigned char>(line[i])) && line[i] != '_') return false;
    std::string value = line.substr(end + 5);
    if (value == "true;" || value == "false;") return true;
    return value.size() > 4 && value.front() == '"' && value.compare(value.size() - 2, 2, "\";") == 0 &&
           value.find('"', 1) == value.size() - 2;
}

TEST(Dispatch, NoArguments) {
    auto r = runBoxwarden({});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("Error: no command specified\n" + kShortUsage, r.err);
}

TEST(Dispatch, OnlyExactCommandWords) {
    const std::vector<std::vector<std::string>> cases = {
        {"--ADD-DOMAIN", "--domain-name=example.com"},  // case matters
        {"--Help"},
        {"--add-dom", "--domain-name=example.com"},  // no abbreviation
        {"--help-command"},
        {"add-domain", "--domain-name=example.com"},  // dashes are part of the word
        {"help"},
        {"--domain-name=example.com", "--add-domain"},  // options follow the word
        {"-P"},
        {""},
    };
    for (const auto& args : cases) {
        auto r = runBoxwarden(args);
        EXPECT_EQ(1, r.status) << args[0];
        EXPECT_EQ("", r.out) << args[0];
        EXPECT_EQ("Error: invalid command " + args[0] + "\n" + kShortUsage, r.err);
    }
}

TEST(Dispatch, ShortHelpIgnoresWhatFollows) {
    const std::vector<std::vector<std::string>> cases = {
        {"--help"}, {"-h"}, {"--help", "--bogus", "word"}, {"-h", "--help-commands"},
    };
    for (const auto& args : cases) {
        auto r = runBoxwarden(args);
        EXPECT_EQ(0, r.status) << args[0];
        EXPECT_EQ(kShortUsage, r.out);
        EXPECT_EQ("", r.err);
    }
}

TEST(HelpCommands, EveryRowInOrderWithDescriptionsAtColumn35) {
    auto r = runBoxwarden({"--help-commands", "--ignored"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    auto out = lines(r.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ("Boxwarden commands:", out[0]);
    std::vector<std::string> names;
    int continuations = 0;
    for (std::size_t i = 1; i < out.size(); ++i) {
        const std::string& line = out[i];
        if (isContinuation(line)) {
            ++continuations;
            continue;
        }
        ASSERT_GT(line.size(), 34u) << line;
        EXPECT_NE(' ', line[34]) << line;  // column 35
        EXPECT_EQ("  ", line.substr(32, 2)) << line;
        names.push_back(line.substr(0, line.find("  ")));
    }
    EXPECT_EQ(std::vector<std::string>(std::begin(kRowNames), std::end(kRowNames)), names);
    // rename-mailname, add-mailbox and set-password take 2 more lines, features 1.
    EXPECT_EQ(7, continuations);

    EXPECT_TRUE(contains(out, "-b, --disable-message-submission  disables message submission (obsoleted, use "
                              "--stop-service --mail-component=submission)"));
    EXPECT_TRUE(contains(out, "--unset-reject                    do not reject letters sent to a nonexistent mailname"));
    EXPECT_TRUE(contains(out, "-h, --help                        displays boxwarden usage summary and exit"));
    const std::string password[] = {
        "--set-password                    sets the password for a mailname",
        "        The noncrypted password is transferred in the environment variable KVO_PASSWORD,",
        "        or crypted password is transferred in the environment variable KVO_CRYPTED_PASSWORD",
    };
    auto at = std::find(out.begin(), out.end(), password[0]);
    ASSERT_LT(at + 2, out.end());
    EXPECT_EQ(password[1], at[1]);
    EXPECT_EQ(password[2], at[2]);
}

TEST(HelpLegacy, NameAndUsageThenIndentedDescription) {
    auto r = runBoxwarden({"--help-legacy"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    auto out = lines(r.out);
    ASSERT_EQ(1u + 2 * 69 + 7, out.size());
    EXPECT_EQ("Usage: boxwarden [OPTIONS]... ", out[0]);
    std::size_t row = 0;
    for (std::size_t i = 1; i < out.size(); ++i) {
        if (isContinuation(out[i])) continue;
        ASSERT_LT(row, std::size(kRowNames));
        const std::string head = std::string("  ") + kRowNames[row++] + " ";
        EXPECT_EQ(head, out[i].substr(0, head.size())) << out[i];
        ASSERT_LT(i + 1, out.size());
        EXPECT_TRUE(isContinuation(out[++i])) << out[i];  // the description line
    }
    EXPECT_EQ(std::size(kRowNames), row);

    EXPECT_TRUE(contains(out, "  --set-accounts-format --account-format=(\"compound\" | \"both\")"));
    EXPECT_TRUE(contains(out, "        sets the POP3/IMAP accounts format"));
    EXPECT_TRUE(contains(out, "  --list-attachments [--in-blocks] [--fullname] --domain-name=<domain_name> "
                              "(--mailname=<mail_name>|--mail-all)"));
    const std::string features[] = {
        "  --features ",  // an empty usage still leaves the blank
        "        returns PHP code which reflects state of several features support in boxwarden.",
        "        Currently they are auth-type and format",
    };
    auto at = std::find(out.begin(), out.end(), features[0]);
    ASSERT_LT(at + 2, out.end());
    EXPECT_EQ(features[1], at[1]);
    EXPECT_EQ(features[2], at[2]);
    EXPECT_EQ("  -h, --help ", out[out.size() - 2]);
    EXPECT_EQ("        displays boxwarden usage summary and exit", out.back());
}

TEST(Features, FiftyEightAssignmentsWhateverFollows) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--features"}, {"--features", "--help", "x"}}) {
        auto r = runBoxwarden(args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        auto out = lines(r.out);
        ASSERT_EQ(58u, out.size());
        EXPECT_EQ("$features['MailName_SetName'] = true;", out.front());
        EXPECT_EQ("$features['Message_Submission_Dedicated_IP'] = false;", out.back());
        std::vector<std::string> bareFalse, quoted;
        for (const auto& line : out) {
            EXPECT_TRUE(isAssignment(line)) << line;
            if (line.find("= false;") != std::string::npos) bareFalse.push_back(line);
            if (line.find('"') != std::string::npos) quoted.push_back(line);
        }
        EXPECT_EQ((std::vector<std::string>{
                      "$features['Relay_AuthType_POP3'] = false;",
                      "$features['AccountsFormat_Simple'] = false;",
                      "$features['AccountsFormat_Both'] = false;",
                      "$features['Message_Submission_Dedicated_IP'] = false;",
                  }),
                  bareFalse);
        EXPECT_EQ((std::vector<std::string>{
                      "$features['SMTP_Server'] = \"Postfix\";",
                      "$features['IMAP_POP3_Server'] = \"Courier-IMAP\";",
                      "$features['SMTP_Server_package'] = \"postfix\";",
                      "$features['IMAP_POP3_Server_package'] = \"courier-imap\";",
                  }),
                  quoted);
    }
}

}  // namespace
