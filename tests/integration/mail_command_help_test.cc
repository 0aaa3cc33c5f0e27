// Each domain, mail name and forwarding command's own help: its description
// and usage line as the first lines of --help, status 0.
#include <gtest/gtest.h>

#include <string>

#include "support/sandbox_env.h"

namespace {

using boxwarden::test::runBoxwarden;

// Begins with a newline, so the usage of the two commands that take a password runs over three
// lines, and the "Allowed options to" line comes after the second password line.
const std::string kPasswordLines =
    "\n        The noncrypted password is transferred in the environment variable KVO_PASSWORD,"
    "\n        or crypted password is transferred in the environment variable KVO_CRYPTED_PASSWORD";

TEST(MailCommandHelp, DescriptionAndUsage) {
    // The description is expected twice in the head: once as the first line and once in the
    // "Allowed options to <description>:" line.
    struct Case {
        const char* word;
        std::string description;
        std::string usage;
    };
    // For example, the --remove-domain case expects output to begin with "remove a domain\nUsage:
    // --remove-domain --domain-name=<domain>\nAllowed options to remove a domain:\n".
    const Case cases[] = {
        {"--add-domain", "add a domain", "--add-domain --domain-name=<domain> [--disk-quota=quota]"},
        {"--remove-domain", "remove a domain", "--remove-domain --domain-name=<domain>"},
        {"--turn-on-domain", "enable a domain", "--turn-on-domain --domain-name=<domain>"},
        {"--turn-off-domain", "disable a domain", "--turn-off-domain --domain-name=<domain>"},
        {"--set-domain-disk-quota", "set a domain disk quota",
         "--set-domain-disk-quota --domain-name=<domain> --disk-quota=quota"},
        {"--get-mailbox-size", "get mailbox size",
         "--get-mailbox-size [--in-blocks] --domain-name=<domain_name> --mailname=<mail_name>"},
        {"--remove-mailbox", "remove mailname's mailbox",
         "--remove-mailbox --domain-name=<domain_name> --mailname=<mail_name>"},
        {"--add-mailbox", "add mailname's mailbox",
         "--add-mailbox --domain-name=<domain_name> --mailname=<mail_name> [--mail-domain-disabled|-D]" +
             kPasswordLines},
        {"--remove-mailname", "remove a mailname",
         "--remove-mailname --domain-name=<domain_name> --mailname=<mail_name>"},
        {"--add-mailname", "add a mailname",
         "--add-mailname --domain-name=<domain_name> --mailname=<mail_name> [--disk-quota=<quota>]"},
        {"--rename-mailname", "rename a mailname",
         "--rename-mailname --domain-name=<domain_name> --old-mailname=<old_mail_name> "
         "--new-mailname=<new_mail_name> [--mail-domain-disabled|-D]"},
        {"--set-mailbox-disk-quota", "set mailbox disk quota",
         "--set-mailbox-disk-quota --domain-name=<domain_name> --mailname=<mail_name> --disk-quota=<quota>"},
        {"--set-password", "set mailname's password",
         "--set-password --domain-name=<domain_name> --mailname=<mail_name> [--mail-domain-disabled|-D]" +
             kPasswordLines},
        {"--add-alias", "add alias for a given mailname",
         "--add-alias --domain-name=<domain_name> --mailname=<mail_name> --alias=<email_alias>"},
        {"--remove-alias", "remove alias for a given mailname",
         "--remove-alias --domain-name=<domain_name> --mailname=<mail_name> --alias=<email_alias>"},
        {"--add-redirect", "add a redirect",
         "--add-redirect --domain-name=<domain_name> --mailname=<mail_name> --redirect-email=<email>"},
        {"--remove-redirect", "remove a given redirect",
         "--remove-redirect --domain-name=<domain_name> --mailname=<mail_name> --redirect-email=<email>"},
        {"--set-autoresponder", "add autoresponder for a given mailname",
         "--set-autoresponder --domain-name=<domain_name> --mailname=<mail_name>"},
        {"--reset-autoresponder", "remove autoresponder for a given mailname",
         "--reset-autoresponder --domain-name=<domain_name> --mailname=<mail_name>"},
    };
    for (const Case& c : cases) {
        // Each command runs in its own process, so one failing command does not hide the others;
        // the streamed word names the failing case.
        const auto r = runBoxwarden({c.word, "--help"});
        EXPECT_EQ(0, r.status) << c.word;
        // find must return 0: the head has to start the output. A missing head gives npos, which
        // fails the comparison and prints the whole output.
        EXPECT_EQ(0u, r.out.find(c.description + "\nUsage: " + c.usage + "\nAllowed options to " + c.description +
                                 ":\n"))
            << r.out;
    }
}

// Option help texts of the families' own options.
TEST(MailCommandHelp, OptionTexts) {
    // option is the left column as it is rendered, for example "-D [ --mail-domain-disabled ]",
    // and help is the text in the right column.
    struct Case {
        const char* word;
        std::string option;
        std::string help;
    };
    const Case cases[] = {
        {"--rename-mailname", "--old-mailname arg", "old mailname (mandatory)"},
        {"--rename-mailname", "--new-mailname arg", "new mailname (mandatory)"},
        {"--get-mailbox-size", "--in-blocks", "count result in blocks rather than bytes"},
        {"--add-alias", "--alias arg", "alias email (mandatory)"},
        {"--add-redirect", "--redirect-email arg", "redirect email (mandatory)"},
        {"--add-mailbox", "-D [ --mail-domain-disabled ]", "the domain is disabled (currently unused)"},
    };
    for (const Case& c : cases) {
        const auto r = runBoxwarden({c.word, "--help"});
        // The option's line, whatever the column width: "  <option>   <help>".
        const size_t start = r.out.find("\n  " + c.option + " ");
        // ASSERT ends the whole test at the first option that is not found, because the substr
        // below needs a valid start.
        ASSERT_NE(std::string::npos, start) << c.option << "\n" << r.out;
        // If the option's line is the last one, end is npos and substr takes the rest of the
        // output.
        const size_t end = r.out.find('\n', start + 1);
        // start + 1 skips the leading newline, so line begins with the two-blank indent.
        const std::string line = r.out.substr(start + 1, end - start - 1);
        // The help text must end the line and follow at least two blanks. For "  --alias arg
        // alias email (mandatory)", rfind finds "  alias email..." at size - help - 2, and adding
        // 2 gives size - help. Wrapped or trailing text moves rfind, and npos + 2 wraps to 1, so
        // both fail.
        EXPECT_EQ(line.size() - c.help.size(), line.rfind("  " + c.help) + 2) << line;
    }
}

}  // namespace
