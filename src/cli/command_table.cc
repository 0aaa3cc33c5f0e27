/*
 * Pairs each command word, and the legacy letter some commands also answer to, with its handler,
 * its usage in help notation and its description. fillCommandMap turns the rows into the dispatch
 * map under both spellings, nameColumn renders the help column from a row, and CommandOptions and
 * the audit line look rows up by the command word in argv[0]. The help commands are rows too,
 * reached through small wrappers that give the usage printers the handler signature.
 */
#include "cli/command_table.h"

#include <iostream>

#include "cli/attachment_commands.h"
#include "cli/dispatch.h"
#include "cli/domain_alias_commands.h"
#include "cli/domain_commands.h"
#include "cli/features.h"
#include "cli/forwarding_commands.h"
#include "cli/handler_commands.h"
#include "cli/mailname_commands.h"
#include "cli/service_commands.h"
#include "cli/settings_commands.h"

namespace tavro::mail::postfix::boxwarden_commands {

namespace {

// Each wrapper ignores the arguments it is given and passes status 0 and standard output to its
// printer; the (int, char**) signature is what lets a help printer sit in a row's handler slot
// beside the other commands.
int usageShortCmd(int, char**) { usageShort(0, std::cout); }
// Serves --help-commands, the full list of command words.
int usageCommandsCmd(int, char**) { usageCommands(0, std::cout); }
// Serves --help-legacy.
int usageLegacyCmd(int, char**) { usageLegacy(0, std::cout); }

}  // namespace

// Each row lists the command word, the legacy letter or nullptr, the handler, the usage text and
// the description; CommandRow fields left out of these initializers take their default values.
// Usage texts mark optional parts with [], required alternatives with (a|b) and allowed words with
// {a|b}, and are empty for commands without options; "(--mailname=<mail_name>|--mail-all)" is the
// rule listAttachments enforces. Continuation lines of a description begin with eight blanks to
// line up under the help column. Lettered rows are the older single-purpose service commands and
// --help, whose descriptions name the --*-service replacement.
const CommandRow commandTable[] = {
    {"--add-mailname", nullptr, addMailname,
     "--domain-name=<domain_name> --mailname=<mail_name> [--disk-quota=<quota>]",
     "adds mailname to the mail domain. Optionally sets the mailbox quota"},
    {"--remove-mailname", nullptr, removeMailname,
     "--domain-name=<domain_name> --mailname=<mail_name>",
     "removes mailname to the mail domain"},
    {"--rename-mailname", nullptr, renameMailname,
     "--domain-name=<domain_name> --old-mailname=<old_mail_name> --new-mailname=<new_mail_name>",
     "renames a mailname in the mail domain. Optionally sets the mailbox password.\n"
     "        The noncrypted password is transferred in the environment variable KVO_PASSWORD,\n"
     "        or crypted password is transferred in the environment variable KVO_CRYPTED_PASSWORD"},
    {"--add-mailbox", nullptr, addMailbox,
     "--domain-name=<domain_name> --mailname=<mail_name>",
     "adds a mailbox for a given mailname.\n"
     "        The noncrypted password is transferred in the environment variable KVO_PASSWORD,\n"
     "        or crypted password is transferred in the environment variable KVO_CRYPTED_PASSWORD"},
    {"--remove-mailbox", nullptr, removeMailbox,
     "--domain-name=<domain_name> --mailname=<mail_name>",
     "removes a mailbox for a given mailname."},
    {"--get-mailbox-size", nullptr, getMailboxSize,
     "[--in-blocks] --domain-name=<domain_name> --mailname=<mail_name>",
     "returns the size of mailbox for a mailname."},
    {"--set-password", nullptr, setPassword,
     "--domain-name=<domain_name> --mailname=<mail_name>",
     "sets the password for a mailname\n"
     "        The noncrypted password is transferred in the environment variable KVO_PASSWORD,\n"
     "        or crypted password is transferred in the environment variable KVO_CRYPTED_PASSWORD"},
    {"--set-mailbox-disk-quota", nullptr, setMailboxDiskQuota,
     "--domain-name=<domain_name> --mailname=<mail_name> --disk-quota=<quota>",
     "sets the disk quota for a mailbox. Negative quota == Unlimited"},
    {"--add-redirect", nullptr, addRedirect,
     "--domain-name=<domain_name> --mailname=<mail_name> --redirect-email=<email>",
     "adds mail redirect from the mailname"},
    {"--remove-redirect", nullptr, removeRedirect,
     "--domain-name=<domain_name> --mailname=<mail_name> --redirect-email=<email>",
     "removes mail redirect from the mailname"},
    {"--set-autoresponder", nullptr, addAutoresponder,
     "--domain-name=<domain_name> --mailname=<mail_name>",
     "enables autoresponder for mailname"},
    {"--reset-autoresponder", nullptr, removeAutoresponder,
     "--domain-name=<domain_name> --mailname=<mail_name>",
     "disables autoresponder for mailname"},
    {"--add-alias", nullptr, addAlias,
     "--domain-name=<domain_name> --mailname=<mail_name> --alias=<email_alias>",
     "adds an alias for mailname"},
    {"--remove-alias", nullptr, removeAlias,
     "--domain-name=<domain_name> --mailname=<mail_name> --alias=<email_alias>",
     "removes an alias for mailname"},
    {"--add-domain", nullptr, addDomain,
     "--domain-name=<domain_name> [--disk-quota=<quota>]",
     "adds mail domain"},
    {"--remove-domain", nullptr, removeDomain,
     "--domain-name=<domain_name>",
     "removes mail domain"},
    {"--turn-on-domain", nullptr, enableDomain,
     "--domain-name=<domain_name>",
     "enables mail domain"},
    {"--turn-off-domain", nullptr, disableDomain,
     "--domain-name=<domain_name>",
     "disables mail domain"},
    {"--set-domain-disk-quota", nullptr, setDomainDiskQuota,
     "--domain-name=<domain_name> --disk-quota=<quota>",
     "sets a disk space quota to a mail domain. Negative quota == Unlimited"},
    {"--add-badmailfrom", nullptr, addBadMailFrom,
     "--domain-name=<domain_name>",
     "adds mail domain to the blacklist"},
    {"--remove-badmailfrom", nullptr, removeBadMailFrom,
     "--domain-name=<domain_name>",
     "removes mail domain from the blacklist"},
    {"--set-bounce", nullptr, setBounce,
     "--domain-name=<domain_name> [--phrase=<phrase>]",
     "letters sent to a nonexistent mailname, are bounced with this phrase"},
    {"--set-catchall", nullptr, setCatchAll,
     "--domain-name=<domain_name> --email=<email_address>",
     "letters sent to a nonexistent mailname, are forwarded to this email"},
    {"--set-reject", nullptr, setReject,
     "--domain-name=<domain-name>",
     "letters sent to a nonexistent mailname are rejected"},
    {"--unset-reject", nullptr, removeReject,
     "--domain-name=<domain-name>",
     "do not reject letters sent to a nonexistent mailname"},
    {"--add-whitelist", nullptr, addWhiteList,
     "--ip-address=<ip_address> --netmask=<netmask>",
     "adds the subnet to the white-list"},
    {"--remove-whitelist", nullptr, removeWhiteList,
     "--ip-address=<ip_address> --netmask=<netmask>",
     "removes the subnet from the white-list"},
    {"--set-maps-protection", nullptr, setMapsProtection,
     "[--maps-zones=<zone1,zone2,...,zoneN>]",
     "installs MAPS protection. Absent list of zones == disabled"},
    {"--set-accounts-format", nullptr, setAccountsFormat,
     "--account-format=(\"compound\" | \"both\")",
     "sets the POP3/IMAP accounts format"},
    {"--features", nullptr, printFeatures,
     "",
     "returns PHP code which reflects state of several features support in boxwarden.\n"
     "        Currently they are auth-type and format"},
    {"--set-max-letter-size", nullptr, setMaxLetterSize,
     "--size=<size_in_bytes>",
     "sets maximum letter size"},
    {"--get-max-letter-size", nullptr, getMaxLetterSize,
     "",
     "gets maximum letter size"},
    {"--get-mailbox-size-limit", nullptr, getMailboxLimit,
     "",
     "gets size limit of mailbox"},
    {"--list-attachments", nullptr, listAttachments,
     "[--in-blocks] [--fullname] --domain-name=<domain_name> (--mailname=<mail_name>|--mail-all)",
     "lists attachments for <mail_name>"},
    {"--add-attachment", nullptr, addAttachment,
     "--domain-name=<domain_name> --mailname=<mail_name> --file-name=<full_file_name> --attachment-file-name=<attachment_file_name>",
     "adds attachment for <mail_name>"},
    {"--remove-attachment", nullptr, removeAttachment,
     "--domain-name=<domain_name> --mailname=<mail_name> --attachment-file-name=<attachment_file_name>",
     "remove attachment from <mail_name>"},
    {"--update-spf", nullptr, updateSPF,
     "[--spf-behavior=spf_behavior] [--spf-rules=spf_rules] [--spf-guess=spf_guess] [--spf-exp=<spf_exp>]",
     "updates SPF support configuration files"},
    {"--add-domain-alias", nullptr, addDomainAlias,
     "--domain-name=<domain_name> --domain-alias-name=<domain_alias_name>",
     "adds alias for <domain_name>"},
    {"--del-domain-alias", nullptr, removeDomainAlias,
     "--domain-name=<domain_name> --domain-alias-name=<domain_alias_name>",
     "removes alias for <domain_name>"},
    {"--rename-domain-alias", nullptr, renameDomainAlias,
     "--domain-name=<domain_name> --old-domain-alias-name=<old_domain_alias_name> --new-domain-alias-name=<new_domain_alias_name>",
     "renames alias for <domain_name>"},
    {"--add-handler", nullptr, addHandler,
     "--handler-name=<name> --handler-type=(global|sender|recipient|sender-domain|recipient-domain) --handler-type-name=<name> --executable=<handler> --context=<context> --hook=(before-queue|before-local|before-remote) --priority=<number>",
     "adds a mail-handler"},
    {"--update-handler", nullptr, updateHandler,
     "--handler-name=<name> --handler-type=(global|sender|recipient|sender-domain|recipient-domain) --executable=<handler> --context=<context> --hook=(before-queue|before-local|before-remote) --priority=<number>",
     "updates a given mail-handler"},
    {"--remove-handler", nullptr, removeHandler,
     "--handler-name=<name> --handler-type=(global|sender|recipient|sender-domain|recipient-domain) --handler-type-name=<name> --hook=(before-queue|before-local|before-remote)",
     "removes a given mail-handler"},
    {"--disable-handler", nullptr, disableHandler,
     "--handler-name=<name> --handler-type=(global|sender|recipient|sender-domain|recipient-domain) --handler-type-name=<name> --hook=(before-queue|before-local|before-remote)",
     "disables a given mail-handler"},
    {"--enable-handler", nullptr, enableHandler,
     "--handler-name=<name> --handler-type=(global|sender|recipient|sender-domain|recipient-domain) --handler-type-name=<name> --hook=(before-queue|before-local|before-remote)",
     "enables a given mail-handler"},
    {"--check-handler", nullptr, checkHandler,
     "--handler-name=<name> --handler-type=(global|sender|recipient|sender-domain|recipient-domain) --handler-type-name=<name> --hook=(before-queue|before-local|before-remote)",
     "checks if a given mail-handler exists"},
    {"--set-domain-key", nullptr, setDomainKey,
     "--domain-name=<domain_name> --file-name=<full_file_name>",
     "sets DomainKey for <domain_name>"},
    {"--remove-domain-key", nullptr, removeDomainKey,
     "--domain-name=<domain_name>",
     "removes DomainKey for <domain_name>"},
    {"--set-mail-params", nullptr, setMailParams,
     "[--relayclient] [--smtpauth] [--popauth] [--poplock-time=<time_in_seconds>] [--shortnames]",
     "sets relaying & mailnames parameters"},
    {"--start-service", nullptr, startService,
     "[--mail-component={mta|smtp|smtps|submission|pop3|imap|pop3s|imaps|all}] [--mail-component=...]",
     "starts entire mail service or one or more of its components"},
    {"--stop-service", nullptr, stopService,
     "[--mail-component={mta|smtp|smtps|submission|pop3|imap|pop3s|imaps|all}] [--mail-component=...]",
     "stops entire mail service or its components"},
    {"--restart-service", nullptr, restartService,
     "[--mail-component={mta|smtp|smtps|submission|pop3|imap|pop3s|imaps|all}] [--mail-component=...]",
     "restarts entire mail service or one or more of its components"},
    {"--reload-service", nullptr, reloadService,
     "[--mail-component={mta|smtp|smtps|submission|pop3|imap|pop3s|imaps|all}] [--mail-component=...]",
     "reloads configuration for all or selected mail components"},
    {"--status-service", nullptr, statusService,
     "[--mail-component={mta|smtp|smtps|submission|pop3|imap|pop3s|imaps|all}] [--mail-component=...]",
     "returns status of entire mail service or its subcomponents"},
    {"--start-smtpd", "-p", startSMTPD,
     "",
     "starts SMTP server (obsoleted, use --start-service --mail-component=smtp --mail-component=smtps)"},
    {"--stop-smtpd", "-o", stopSMTPD,
     "",
     "stops SMTP server (obsoleted, use --stop-service --mail-component=smtp --mail-component=smtps)"},
    {"--restart-smtpd", "-r", restartSMTPD,
     "",
     "restarts SMTP server (obsoleted, use --restart-service --mail-component=smtp --mail-component=smtps)"},
    {"--status-smtpd", "-s", statusMTA,
     "",
     "SMTP server status (obsoleted, use --status-service --mail-component=smtp --mail-component=smtps)"},
    {"--start-qmail-send", "-l", startMTA,
     "",
     "starts qmail (without xinetd), (obsoleted, use --start-service --mail-component=mta)"},
    {"--stop-qmail-send", "-m", stopMTA,
     "",
     "stops qmail(without xinetd), (obsoleted, use --stop-service --mail-component=mta)"},
    {"--start-maild", "-i", startIMAP,
     "",
     "starts courier-imap (obsoleted, use --start-service --mail-component=imap --mail-component=pop3 --mail-component=imaps --mail-component=pop3s)"},
    {"--stop-maild", "-t", stopIMAP,
     "",
     "stops courier-imap (obsoleted, use --stop-service --mail-component=imap --mail-component=pop3 --mail-component=imaps --mail-component=pop3s)"},
    {"--restart-maild", "-z", restartIMAP,
     "",
     "restarts courier-imap (obsoleted, use --restart-service --mail-component=imap --mail-component=pop3 --mail-component=imaps --mail-component=pop3s)"},
    {"--status-maild", "-e", statusIMAP,
     "",
     "returns courier-imap status (obsoleted, use --status-service --mail-component=imap --mail-component=pop3 --mail-component=imaps --mail-component=pop3s)"},
    {"--enable-message-submission", "-a", enableSubmission,
     "",
     "enables message submission (obsoleted, use --start-service --mail-component=submission"},
    {"--disable-message-submission", "-b", disableSubmission,
     "",
     "disables message submission (obsoleted, use --stop-service --mail-component=submission)"},
    {"--help-commands", nullptr, usageCommandsCmd,
     "",
     "displays boxwarden commands list and exit"},
    {"--help-legacy", nullptr, usageLegacyCmd,
     "",
     "displays legacy boxwarden help and exit"},
    {"--help", "-h", usageShortCmd,
     "",
     "displays boxwarden usage summary and exit"},
};

// Computed from the array itself, so adding or removing a row above changes the count with no
// further edit; it lets the table be walked without knowing the array's bound, as fillCommandMap
// does below.
const std::size_t commandTableSize = sizeof commandTable / sizeof commandTable[0];

// The help column text: "-p, --start-smtpd" for a row with a letter, just "--add-domain" for one
// without, the form the catalogue's name field describes.
std::string nameColumn(const CommandRow& row) {
    // std::string(row.letter) makes the chain of + build a string, since two character pointers
    // cannot be added; the letter comes first, then a comma and a blank, then the word.
    return row.letter ? std::string(row.letter) + ", " + row.word : std::string(row.word);
}

// Registers every row that has a handler under its word and, when it has one, its legacy letter,
// both keys leading to the same handler: "-p" and "--start-smtpd" both reach startSMTPD, and "-h"
// and "--help" both reach usageShortCmd.
void fillCommandMap(CommandMap& map) {
    CommandMapAssigner assign{map};
    // Walks by index up to commandTableSize, so the rows are registered in table order, the three
    // help rows last.
    for (std::size_t i = 0; i < commandTableSize; ++i) {
        const CommandRow& row = commandTable[i];
        // A row whose handler is null gets no map entry, so neither its word nor its letter would
        // dispatch.
        if (!row.handler) continue;
        assign(row.word, row.handler);
        // Rows with a nullptr letter are reachable only by their word.
        if (row.letter) assign(row.letter, row.handler);
    }
}

}  // namespace tavro::mail::postfix::boxwarden_commands
