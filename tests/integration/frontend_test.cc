// The command front end as the panel sees it: the built binary's output on
// both streams and its exit status.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox_env.h"

namespace {

using boxwarden::test::runBoxwarden;

// Runs the built binary with front-end arguments and checks its stdout, stderr and exit status
// exactly: dispatch on the command word, the short usage, the two full help listings and the
// feature dump. kCatalogue is the one written-out list of commands; the HelpCommands and
// HelpLegacy tests lay its rows out in two different formats, so one edited row changes both
// expectations. kShortUsage is the text both usage errors and the short help end with. lines and
// isAssignment split the feature output and check its syntax line by line.
const std::string kShortUsage =
    "Usage: boxwarden <COMMAND> <COMMAND OPTIONS...>\n"
    "\t for a complete list of commands use ``boxwarden --help-commands''\n"
    "\t for help on syntax for a particular command use ``boxwarden <COMMAND> --help''\n"
    "\t for legacy complete help use ``boxwarden --help-legacy''\n";

// The catalogue as the panel's help shows it, every row in order: the name
// column, the usage text and the description (a description may continue on
// further lines indented by eight blanks). Written out here, not taken from
// the code, so a changed text shows.
struct CatalogueRow {
    // The name column, which for older commands holds both spellings, as in "-p, --start-smtpd".
    // Its length drives the padding in the HelpCommands test.
    const char* name;
    // Empty for commands that take no options. The legacy listing still prints the blank after the
    // name.
    const char* usage;
    // May hold embedded newlines, each followed by eight blanks. Both listings print the
    // description as written, so continuation lines keep that indent in either layout.
    const char* description;
};
// Both help tests walk this array front to back and compare the whole output, so a reordered,
// added or dropped row here or in the binary fails them.
const CatalogueRow kCatalogue[] = {
    {"--add-mailname", "--domain-name=<domain_name> --mailname=<mail_name> [--disk-quota=<quota>]",
     "adds mailname to the mail domain. Optionally sets the mailbox quota"},
    {"--remove-mailname", "--domain-name=<domain_name> --mailname=<mail_name>",
     "removes mailname to the mail domain"},
    {"--rename-mailname", "--domain-name=<domain_name> --old-mailname=<old_mail_name> --new-mailname=<new_mail_name>",
     "renames a mailname in the mail domain. Optionally sets the mailbox password.\n        The noncrypted password is transferred in the environment variable KVO_PASSWORD,\n        or crypted password is transferred in the environment variable KVO_CRYPTED_PASSWORD"},
    {"--add-mailbox", "--domain-name=<domain_name> --mailname=<mail_name>",
     "adds a mailbox for a given mailname.\n        The noncrypted password is transferred in the environment variable KVO_PASSWORD,\n        or crypted password is transferred in the environment variable KVO_CRYPTED_PASSWORD"},
    {"--remove-mailbox", "--domain-name=<domain_name> --mailname=<mail_name>",
     "removes a mailbox for a given mailname."},
    {"--get-mailbox-size", "[--in-blocks] --domain-name=<domain_name> --mailname=<mail_name>",
     "returns the size of mailbox for a mailname."},
    {"--set-password", "--domain-name=<domain_name> --mailname=<mail_name>",
     "sets the password for a mailname\n        The noncrypted password is transferred in the environment variable KVO_PASSWORD,\n        or crypted password is transferred in the environment variable KVO_CRYPTED_PASSWORD"},
    {"--set-mailbox-disk-quota", "--domain-name=<domain_name> --mailname=<mail_name> --disk-quota=<quota>",
     "sets the disk quota for a mailbox. Negative quota == Unlimited"},
    {"--add-redirect", "--domain-name=<domain_name> --mailname=<mail_name> --redirect-email=<email>",
     "adds mail redirect from the mailname"},
    {"--remove-redirect", "--domain-name=<domain_name> --mailname=<mail_name> --redirect-email=<email>",
     "removes mail redirect from the mailname"},
    {"--set-autoresponder", "--domain-name=<domain_name> --mailname=<mail_name>",
     "enables autoresponder for mailname"},
    {"--reset-autoresponder", "--domain-name=<domain_name> --mailname=<mail_name>",
     "disables autoresponder for mailname"},
    {"--add-alias", "--domain-name=<domain_name> --mailname=<mail_name> --alias=<email_alias>",
     "adds an alias for mailname"},
    {"--remove-alias", "--domain-name=<domain_name> --mailname=<mail_name> --alias=<email_alias>",
     "removes an alias for mailname"},
    {"--add-domain", "--domain-name=<domain_name> [--disk-quota=<quota>]",
     "adds mail domain"},
    {"--remove-domain", "--domain-name=<domain_name>",
     "removes mail domain"},
    {"--turn-on-domain", "--domain-name=<domain_name>",
     "enables mail domain"},
    {"--turn-off-domain", "--domain-name=<domain_name>",
     "disables mail domain"},
    {"--set-domain-disk-quota", "--domain-name=<domain_name> --disk-quota=<quota>",
     "sets a disk space quota to a mail domain. Negative quota == Unlimited"},
    {"--add-badmailfrom", "--domain-name=<domain_name>",
     "adds mail domain to the blacklist"},
    {"--remove-badmailfrom", "--domain-name=<domain_name>",
     "removes mail domain from the blacklist"},
    {"--set-bounce", "--domain-name=<domain_name> [--phrase=<phrase>]",
     "letters sent to a nonexistent mailname, are bounced with this phrase"},
    {"--set-catchall", "--domain-name=<domain_name> --email=<email_address>",
     "letters sent to a nonexistent mailname, are forwarded to this email"},
    {"--set-reject", "--domain-name=<domain-name>",
     "letters sent to a nonexistent mailname are rejected"},
    {"--unset-reject", "--domain-name=<domain-name>",
     "do not reject letters sent to a nonexistent mailname"},
    {"--add-whitelist", "--ip-address=<ip_address> --netmask=<netmask>",
     "adds the subnet to the white-list"},
    {"--remove-whitelist", "--ip-address=<ip_address> --netmask=<netmask>",
     "removes the subnet from the white-list"},
    {"--set-maps-protection", "[--maps-zones=<zone1,zone2,...,zoneN>]",
     "installs MAPS protection. Absent list of zones == disabled"},
    {"--set-accounts-format", "--account-format=(\"compound\" | \"both\")",
     "sets the POP3/IMAP accounts format"},
    {"--features", "",
     "returns PHP code which reflects state of several features support in boxwarden.\n        Currently they are auth-type and format"},
    {"--set-max-letter-size", "--size=<size_in_bytes>",
     "sets maximum letter size"},
    {"--get-max-letter-size", "",
     "gets maximum letter size"},
    {"--get-mailbox-size-limit", "",
     "gets size limit of mailbox"},
    {"--list-attachments", "[--in-blocks] [--fullname] --domain-name=<domain_name> (--mailname=<mail_name>|--mail-all)",
     "lists attachments for <mail_name>"},
    {"--add-attachment", "--domain-name=<domain_name> --mailname=<mail_name> --file-name=<full_file_name> --attachment-file-name=<attachment_file_name>",
     "adds attachment for <mail_name>"},
    {"--remove-attachment", "--domain-name=<domain_name> --mailname=<mail_name> --attachment-file-name=<attachment_file_name>",
     "remove attachment from <mail_name>"},
    {"--update-spf", "[--spf-behavior=spf_behavior] [--spf-rules=spf_rules] [--spf-guess=spf_guess] [--spf-exp=<spf_exp>]",
     "updates SPF support configuration files"},
    {"--add-domain-alias", "--domain-name=<domain_name> --domain-alias-name=<domain_alias_name>",
     "adds alias for <domain_name>"},
    {"--del-domain-alias", "--domain-name=<domain_name> --domain-alias-name=<domain_alias_name>",
     "removes alias for <domain_name>"},
    {"--rename-domain-alias", "--domain-name=<domain_name> --old-domain-alias-name=<old_domain_alias_name> --new-domain-alias-name=<new_domain_alias_name>",
     "renames alias for <domain_name>"},
    {"--add-handler", "--handler-name=<name> --handler-type=(global|sender|recipient|sender-domain|recipient-domain) --handler-type-name=<name> --executable=<handler> --context=<context> --hook=(before-queue|before-local|before-remote) --priority=<number>",
     "adds a mail-handler"},
    {"--update-handler", "--handler-name=<name> --handler-type=(global|sender|recipient|sender-domain|recipient-domain) --executable=<handler> --context=<context> --hook=(before-queue|before-local|before-remote) --priority=<number>",
     "updates a given mail-handler"},
    {"--remove-handler", "--handler-name=<name> --handler-type=(global|sender|recipient|sender-domain|recipient-domain) --handler-type-name=<name> --hook=(before-queue|before-local|before-remote)",
     "removes a given mail-handler"},
    {"--disable-handler", "--handler-name=<name> --handler-type=(global|sender|recipient|sender-domain|recipient-domain) --handler-type-name=<name> --hook=(before-queue|before-local|before-remote)",
     "disables a given mail-handler"},
    {"--enable-handler", "--handler-name=<name> --handler-type=(global|sender|recipient|sender-domain|recipient-domain) --handler-type-name=<name> --hook=(before-queue|before-local|before-remote)",
     "enables a given mail-handler"},
    {"--check-handler", "--handler-name=<name> --handler-type=(global|sender|recipient|sender-domain|recipient-domain) --handler-type-name=<name> --hook=(before-queue|before-local|before-remote)",
     "checks if a given mail-handler exists"},
    {"--set-domain-key", "--domain-name=<domain_name> --file-name=<full_file_name>",
     "sets DomainKey for <domain_name>"},
    {"--remove-domain-key", "--domain-name=<domain_name>",
     "removes DomainKey for <domain_name>"},
    {"--set-mail-params", "[--relayclient] [--smtpauth] [--popauth] [--poplock-time=<time_in_seconds>] [--shortnames]",
     "sets relaying & mailnames parameters"},
    {"--start-service", "[--mail-component={mta|smtp|smtps|submission|pop3|imap|pop3s|imaps|all}] [--mail-component=...]",
     "starts entire mail service or one or more of its components"},
    {"--stop-service", "[--mail-component={mta|smtp|smtps|submission|pop3|imap|pop3s|imaps|all}] [--mail-component=...]",
     "stops entire mail service or its components"},
    {"--restart-service", "[--mail-component={mta|smtp|smtps|submission|pop3|imap|pop3s|imaps|all}] [--mail-component=...]",
     "restarts entire mail service or one or more of its components"},
    {"--reload-service", "[--mail-component={mta|smtp|smtps|submission|pop3|imap|pop3s|imaps|all}] [--mail-component=...]",
     "reloads configuration for all or selected mail components"},
    {"--status-service", "[--mail-component={mta|smtp|smtps|submission|pop3|imap|pop3s|imaps|all}] [--mail-component=...]",
     "returns status of entire mail service or its subcomponents"},
    {"-p, --start-smtpd", "",
     "starts SMTP server (obsoleted, use --start-service --mail-component=smtp --mail-component=smtps)"},
    {"-o, --stop-smtpd", "",
     "stops SMTP server (obsoleted, use --stop-service --mail-component=smtp --mail-component=smtps)"},
    {"-r, --restart-smtpd", "",
     "restarts SMTP server (obsoleted, use --restart-service --mail-component=smtp --mail-component=smtps)"},
    {"-s, --status-smtpd", "",
     "SMTP server status (obsoleted, use --status-service --mail-component=smtp --mail-component=smtps)"},
    {"-l, --start-qmail-send", "",
     "starts qmail (without xinetd), (obsoleted, use --start-service --mail-component=mta)"},
    {"-m, --stop-qmail-send", "",
     "stops qmail(without xinetd), (obsoleted, use --stop-service --mail-component=mta)"},
    {"-i, --start-maild", "",
     "starts courier-imap (obsoleted, use --start-service --mail-component=imap --mail-component=pop3 --mail-component=imaps --mail-component=pop3s)"},
    {"-t, --stop-maild", "",
     "stops courier-imap (obsoleted, use --stop-service --mail-component=imap --mail-component=pop3 --mail-component=imaps --mail-component=pop3s)"},
    {"-z, --restart-maild", "",
     "restarts courier-imap (obsoleted, use --restart-service --mail-component=imap --mail-component=pop3 --mail-component=imaps --mail-component=pop3s)"},
    {"-e, --status-maild", "",
     "returns courier-imap status (obsoleted, use --status-service --mail-component=imap --mail-component=pop3 --mail-component=imaps --mail-component=pop3s)"},
    {"-a, --enable-message-submission", "",
     "enables message submission (obsoleted, use --start-service --mail-component=submission"},
    {"-b, --disable-message-submission", "",
     "disables message submission (obsoleted, use --stop-service --mail-component=submission)"},
    {"--help-commands", "",
     "displays boxwarden commands list and exit"},
    {"--help-legacy", "",
     "displays legacy boxwarden help and exit"},
    {"-h, --help", "",
     "displays boxwarden usage summary and exit"},
};

// Put before the first description line in the legacy listing, matching the eight blanks already
// written into continuation lines.
const std::string kIndent(8, ' ');

// Splits on newlines and drops them. A trailing newline adds no empty last element, so 58
// newline-ended lines give 58 entries, and empty text gives none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// $features['Name'] = true;  or false, or a non-empty double-quoted text.
bool isAssignment(const std::string& line) {
    const std::string head = "$features['";
    // compare on a line shorter than the head compares fewer characters, so the result differs and
    // the line is rejected.
    if (line.compare(0, head.size(), head) != 0) return false;
    // The search starts after the head, so the first "'] = " found is the one that closes the key.
    std::size_t end = line.find("'] = ", head.size());
    // end equal to head.size() means the key is empty, as in $features[''] = true;, which is
    // rejected.
    if (end == std::string::npos || end == head.size()) return false;
    // The key may hold only letters, digits and underscores. The cast keeps isalnum defined for
    // bytes above 127.
    for (std::size_t i = head.size(); i < end; ++i)
        if (!std::isalnum(static_cast<unsigned char>(line[i])) && line[i] != '_') return false;
    // The offset 5 skips the five characters of "'] = ", leaving the value with its semicolon,
    // such as true; or "ab";.
    std::string value = line.substr(end + 5);
    if (value == "true;" || value == "false;") return true;
    // A quoted value needs more than four characters, so at least two must sit between the quotes:
    // "ab"; has five. The next quote after the first must be the closing one, which leaves no
    // quote inside the text.
    return value.size() > 4 && value.front() == '"' && value.compare(value.size() - 2, 2, "\";") == 0 &&
           value.find('"', 1) == value.size() - 2;
}

// With no arguments at all, stdout stays empty, stderr gets the error line followed by the short
// usage, and the exit status is 1.
TEST(Dispatch, NoArguments) {
    auto r = runBoxwarden({});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("Error: no command specified\n" + kShortUsage, r.err);
}

// Dispatch looks at the first argument alone and needs it to equal a command word exactly.
TEST(Dispatch, OnlyExactCommandWords) {
    // Each case puts a near miss first: wrong case, a prefix, missing dashes, an option ahead of
    // the word, an uppercase short flag, or an empty word.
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
        // The error echoes the first argument verbatim before the short usage, and nothing reaches
        // stdout.
        EXPECT_EQ("Error: invalid command " + args[0] + "\n" + kShortUsage, r.err);
    }
}

// When the first word is -h or --help the rest is not parsed, so even a bogus option or another
// command word such as --help-commands after it changes nothing.
TEST(Dispatch, ShortHelpIgnoresWhatFollows) {
    const std::vector<std::vector<std::string>> cases = {
        {"--help"}, {"-h"}, {"--help", "--bogus", "word"}, {"-h", "--help-commands"},
    };
    for (const auto& args : cases) {
        auto r = runBoxwarden(args);
        // Unlike a usage error, short help goes to stdout with status 0.
        EXPECT_EQ(0, r.status) << args[0];
        EXPECT_EQ(kShortUsage, r.out);
        EXPECT_EQ("", r.err);
    }
}

TEST(HelpCommands, EveryRowInOrderWithDescriptionsAtColumn35) {
    // The trailing argument is ignored and does not turn into a usage error.
    auto r = runBoxwarden({"--help-commands", "--ignored"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    // The longest name column is 32 characters: descriptions start at 35.
    std::string expected = "Boxwarden commands:\n";
    // Each row becomes a single line: the name, padding, then the description.
    for (const CatalogueRow& row : kCatalogue) {
        std::string name = row.name;
        // Padding fills the name to 34 characters. "--features" has 10, so it gets 24 blanks, and
        // the 32-character longest name gets 2. The padding assumes no name exceeds 34 characters.
        expected += name + std::string(34 - name.size(), ' ') + row.description + "\n";
    }
    // The whole output is compared at once, so a changed header, order, spacing or trailing
    // newline all fail.
    EXPECT_EQ(expected, r.out);
}

TEST(HelpLegacy, NameAndUsageThenIndentedDescription) {
    auto r = runBoxwarden({"--help-legacy"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    // An empty usage still leaves the blank after the name.
    std::string expected = "Usage: boxwarden [OPTIONS]... \n";
    // Each row gives two lines: two blanks, the name, a blank and the usage; then the eight-blank
    // indent and the description. A row with an empty usage therefore ends its first line with the
    // blank.
    for (const CatalogueRow& row : kCatalogue)
        expected += std::string("  ") + row.name + " " + row.usage + "\n" + kIndent + row.description + "\n";
    EXPECT_EQ(expected, r.out);
}

TEST(Features, FiftyEightAssignmentsWhateverFollows) {
    // Both argument lists must produce the same dump, so anything after --features is ignored.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--features"}, {"--features", "--all", "x"}}) {
        auto r = runBoxwarden(args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        auto out = lines(r.out);
        // ASSERT stops this test on a wrong count, before front() and back() are read.
        ASSERT_EQ(58u, out.size());
        EXPECT_EQ("$features['MailName_SetName'] = true;", out.front());
        EXPECT_EQ("$features['Message_Submission_Dedicated_IP'] = false;", out.back());
        std::vector<std::string> bareFalse, quoted;
        for (const auto& line : out) {
            EXPECT_TRUE(isAssignment(line)) << line;
            // A line with a bare false goes into this list; a quoted text value goes into quoted.
            if (line.find("= false;") != std::string::npos) bareFalse.push_back(line);
            if (line.find('"') != std::string::npos) quoted.push_back(line);
        }
        // Both lists are compared in order. The eight expected lines are distinct, and
        // isAssignment allows only true, false or quoted text, so the remaining 50 lines must all
        // read true.
        EXPECT_EQ((std::vector<std::string>{
                      "$features['Relay_AuthType_POP3'] = false;",
                      "$features['AccountsFormat_Simple'] = false;",
                      "$features['AccountsFormat_Both'] = false;",
                      "$features['Message_Submission_Dedicated_IP'] = false;",
                  }),
                  bareFalse);
        // The four quoted values, in output order, are the only lines that may contain a double
        // quote.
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
