// Build-time generator of the manual page boxwarden(8) and the bash
// completion script, both from the command table and the option declarations
// the handlers themselves use, so neither can drift from the parser. It runs
// no command: each row's declarer fills a helper that is only read here.
//
//   boxwarden-docs MANPAGE COMPLETION
#include <boost/program_options.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command_table.h"
#include "cli/env_password.h"
#include "cli/options.h"
#include "db/mail_auth_path.h"
#include "db/panel_db.h"
#include "handlers/handler_store.h"
#include "companions/domainkeys.h"
#include "postfix/master_cf.h"
#include "postfix/postfix_tools.h"
#include "companions/spf.h"
#include "postfix/tables.h"
#include "panel/kvo_conf.h"
#include "panel/kvo_settings.h"
#include "util/lock.h"

namespace cmd = tavro::mail::postfix::boxwarden_commands;
namespace po = boost::program_options;

namespace {

constexpr const char* kProgram = "boxwarden";

// One option as a user types it.
struct Option {
    std::string longName;   // "domain-name"
    std::string shortName;  // "D", or empty
    bool takesValue = false;
    std::string help;  // with " (mandatory)" when the command needs it
};

// The unit of a value whose help text is fixed and does not say it: the
// manual page adds it after the help.
std::string unitOf(const std::string& word, const std::string& option) {
    if (option == "disk-quota")
        return word == "--add-domain" || word == "--set-domain-disk-quota"
                   ? "In bytes, for each mailbox of the domain that follows the domain's default quota (its "
                     "panel quota is -1); not a total for the domain. A negative value removes the limit."
                   : "In bytes, for the mailbox (the Maildir++ quota of its maildirsize, less the attachment "
                     "store). A negative value removes the limit.";
    if (option == "in-blocks")
        return "The figure stays in bytes: with this switch an attachment counts the disk space it occupies "
               "(its 512-byte blocks times 512) rather than its length. The Maildir part of a mailbox size "
               "always comes from maildirsize, in bytes.";
    if (option == "size") return "In bytes (main.cf message_size_limit).";
    if (option == "poplock-time") return "In seconds.";
    return "";
}

// A command's options with the --help every parsing command adds; none for a
// command without options, since some of those act without reading any.
std::vector<Option> optionsOf(const cmd::CommandRow& row, bool withUnits = false) {
    std::vector<Option> result;
    if (!row.ownDescription) return result;
    cmd::ProgramOptionsHelper helper("", "");
    if (row.options) row.options(helper);
    helper.addOptions()(cmd::helpOption);
    for (const auto& d : helper.options().options()) {
        Option o;
        o.longName = d->long_name();
        const std::string shortForm = d->canonical_display_name(po::command_line_style::allow_dash_for_short);
        if (shortForm.size() == 2 && shortForm[0] == '-') o.shortName = shortForm.substr(1);
        o.takesValue = d->semantic()->max_tokens() > 0;
        o.help = d->description();
        // A default value shows in the parameter name as "arg (=-1)".
        const std::string parameter = d->format_parameter();
        const auto def = parameter.find("(=");
        if (def != std::string::npos)
            o.help += " (default " + parameter.substr(def + 2, parameter.size() - def - 3) + ")";
        const std::string unit = withUnits ? unitOf(row.word, o.longName) : std::string();
        if (!unit.empty()) o.help += ". " + unit;
        result.push_back(o);
    }
    return result;
}

// Text for a roff line: backslashes escaped, no control character at the
// start, and a list of choices ("a|b|c") may break after each "|".
std::string roff(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '|')
            out += "|\\:";
        else
            out += c;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// Literal text (option names, paths, usage): hyphens stay hyphens, and a
// long option may also break after its "=" or a list after a ",".
std::string literal(const std::string& text) {
    std::string out;
    for (char c : roff(text)) {
        if (c == '-')
            out += "\\-";
        else if (c == '=' || c == ',')
            out += std::string(1, c) + "\\:";
        else
            out += c;
    }
    return out;
}

std::string trimmed(const std::string& line) {
    const auto first = line.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : line.substr(first);
}

// A catalogue description as one paragraph: its continuation lines join.
void describe(std::ostream& out, const std::string& description) {
    std::istringstream lines(description);
    std::string line;
    while (std::getline(lines, line)) out << roff(trimmed(line)) << '\n';
}

std::string optionName(const Option& o) {
    std::string name = "\\fB" + literal("--" + o.longName) + "\\fR";
    if (o.takesValue) name += "=\\fIvalue\\fR";
    if (!o.shortName.empty()) name = "\\fB" + literal("-" + o.shortName) + "\\fR, " + name;
    return name;
}

// "--help (-h)" from the declaration every command gets.
std::string helpSwitch() {
    const std::string name(cmd::helpOption.name);
    const auto comma = name.find(',');
    std::string text = "\\fB" + literal("--" + name.substr(0, comma)) + "\\fR";
    if (comma != std::string::npos) text += " (\\fB" + literal("-" + name.substr(comma + 1)) + "\\fR)";
    return text;
}

void fileEntry(std::ostream& out, const std::string& path, const std::string& text) {
    out << ".TP\n.I " << literal(path) << '\n' << roff(text) << '\n';
}

// The map type of a table name ("hash:/path") is not part of the file's name.
std::string tablePath(const char* table) {
    const std::string name(table);
    return name.substr(name.find(':') + 1);
}

// What an administrator needs beside the commands; the README says the same.
void writeOperationsSections(std::ostream& out) {
    out << ".SH PANEL DATABASE\n"
        << "boxwarden reads, never writes, the panel's MySQL (or MariaDB) database\n.B kvo\non\n.B localhost\n"
           "(default socket) as the user\n.BR admin ,\n"
           "with the first line of\n.I " << literal(kAdminPasswordFile) << "\nas the password. "
           "The user needs only the SELECT privilege on kvo.* "
           "(GRANT SELECT ON kvo.* TO 'admin'@'localhost'). It reads these tables and columns:\n"
        << ".RS\n.TP\n.B domains\nid, name, limits_id\n.TP\n.B domainaliases\nname, dom_id\n"
           ".TP\n.B mail\nid, mail_name, dom_id, mbox_quota (bytes; \\-1 follows the domain's default)\n"
           ".TP\n.B mail_aliases\nalias, mn_id\n.TP\n.B Limits\nid, limit_name, value (the row \"mbox_quota\": "
           "the domain's default mailbox quota, bytes)\n.TP\n.B misc\nparam, val (the row "
           "\"message_submission\", \"true\" or not)\n.RE\n"
        << ".PP\nThe queries: the aliases of a domain, the domain of an alias, the mail names of a domain, the "
           "mail aliases of a mail name or of every mail name of a domain (joins of domains, domainaliases, mail "
           "and mail_aliases on dom_id and mn_id), the domain's mbox_quota limit and each mail name's mbox_quota, "
           "and misc's message_submission. Every name is escaped by the client library. A database that does not "
           "answer fails the run after the connect or query timeout (FILES).\n"
        << ".SH REMOVAL\n"
        << ".B " << literal("--remove-domain") << "\ndeletes the domain's mail homes, with all stored mail, "
           "attachments and .qmail files;\n.B " << literal("--remove-mailname")
        << "\ndeletes the mail name's home the same way. Neither asks and neither can be undone; boxwarden has "
           "no setting that keeps the mail. A panel that must keep it backs the home up (its own backup, or a "
           "copy of the directory) before it runs the removal.\n"
           ".B " << literal("--remove-mailbox") << "\nonly stops delivery to the Maildir and removes the "
           "credentials; the stored mail stays.\n"
        << ".SH BACKUP AND RESTORE\n"
        << "Back up together: the credentials database, the lookup tables and their sources under\n.IR "
        << literal("/var/spool/postfix/tavro") << ",\n"
        << "including master.cf.disabled; main.cf and master.cf; the mail homes; the handler tree; the "
           "DomainKeys keys; the SPF files;\n.IR " << literal(KVO_CONF_PATH) << ";\n"
        << "and the Courier\\-IMAP variable files. The panel database is the panel's own backup. After restoring "
           "only some of them, bring the host back in step by replaying the panel's state through boxwarden "
           "(each domain, mail name, mailbox with its password, alias, redirect and handler, then the "
           "server\\-wide settings): every command sets what the panel's rows say, whatever was there. Rebuild "
           "a restored table source with postmap(1) if its .db file was not restored with it, and reload "
           "Postfix.\n"
        << ".SH MAIL DELIVERY\n"
        << "With the delivery step of the package, the .qmail files boxwarden writes take effect: redirects, the "
           "mailbox turned on and off, and the Maildir++ quota. Programs outside boxwarden keep their part: the "
           "mail handler runner (the handler tree is only written here), the SPF checker (the SPF files are "
           "only written here) and the bounce program named in the aliases table.\n";
}

void writeManHead(std::ostream& out) {
    out << ".\\\" Generated by boxwarden-docs from the command table; do not edit.\n"
        << ".TH BOXWARDEN 8 \"\" \"boxwarden " BOXWARDEN_VERSION "\" \"System Administration\"\n"
        // Option names and paths are long words: left-aligned, never hyphenated.
        << ".ad l\n.nh\n"
        << ".SH NAME\n"
        << "boxwarden \\- apply one mail operation of a hosting control panel to Postfix\n"
        << ".SH SYNOPSIS\n"
        << ".B boxwarden\n.I command\n.RI [ option ...]\n"
        << ".SH DESCRIPTION\n"
        << ".B boxwarden\n"
        << "is the mail back end of a web\\-hosting control panel. The panel runs it as root, once per change, "
           "with exactly one command word and that command's options; the run applies the change to the Postfix "
           "lookup tables (through\n.BR postmap (1)),\n"
        << "to\n.I main.cf\n(through\n.BR postconf (1)),\nto\n.IR master.cf ,\n"
        << "to the Maildir mail homes with their Maildir++ quotas and\n.I .qmail\nfiles, "
           "to the SQLite credentials database and to the mail handler tree, then exits. It keeps no state of "
           "its own between runs; facts the panel owns (domain aliases, mail aliases, quotas) are read from the "
           "panel's MySQL database at the moment of each change.\n"
        << ".PP\n"
        << "Options are given as\n.BI \\-\\-name= value\nor\n.BI \"\\-\\-name \" value\\fR;\n"
        << "a long option must be spelled in full. Every command with options also accepts\n"
        << helpSwitch() << ", which " << roff(cmd::helpOption.help)
        << ": the command's usage and options, then exit status 0. "
        << "An option marked (mandatory) must be given.\n"
        << ".PP\nHelp never acts: a command that reads no argument (the legacy one\\-letter commands, their long "
           "words, and\n.BR " << literal("--features") << " ),\ngiven\n" << helpSwitch()
        << " anywhere after its word, prints its line of\n.B " << literal("--help-commands")
        << "\nand exits with status 0 without doing anything. (The panel never passes it.)\n"
        << ".SH COMMANDS\n";
}

void writeManCommands(std::ostream& out) {
    for (std::size_t i = 0; i < cmd::commandTableSize; ++i) {
        const cmd::CommandRow& row = cmd::commandTable[i];
        out << ".SS \"" << literal(cmd::nameColumn(row)) << "\"\n";
        out << ".B " << kProgram << ' ' << literal(row.word);
        if (*row.usage) out << "\n" << literal(row.usage);
        out << "\n.PP\n";
        describe(out, row.description);
        if (!row.handler) out << ".PP\nNot available in this build.\n";
        const std::vector<Option> options = optionsOf(row, true);
        if (options.empty()) continue;
        out << ".RS\n";
        for (const Option& o : options) out << ".TP\n" << optionName(o) << '\n' << roff(o.help) << '\n';
        out << ".RE\n";
    }
}

void writeManStatusAndEnvironment(std::ostream& out) {
    out << ".SH EXIT STATUS\n"
        << ".TP\n.B 0\nSuccess. For \\fB" << literal("--check-handler") << "\\fR: the handler does not exist.\n"
        << ".TP\n.B 1\nNo or an unknown command word, an option error (the message, then the command's help), "
           "a refused value, a failure the command reports, or an unexpected error (a line beginning "
           "\"Fatal error: \"). For \\fB" << literal("--check-handler") << "\\fR: the handler exists.\n"
        << ".TP\n.B 2\nAn unexpected error of an unknown kind.\n"
        << ".TP\n.B 255\nA failure of\n.BR " << literal("--set-autoresponder") << ",\n.BR "
        << literal("--reset-autoresponder") << ",\nor of the credentials of\n.BR " << literal("--rename-mailname")
        << ".\n"
        << ".PP\nError lines go to standard error, and each is copied to standard output, where the panel reads "
           "them. A failure in a follow\\-up step after the main change has been made (mail handlers, "
           "DomainKeys) is printed as a line beginning \"WARNING: \" or \"ERROR: \" and does not change the "
           "exit status.\n"
        << ".SH LOGGING\n"
        << "Each run of a command that changes something sends one line to syslog, facility mail, ident "
           "\"boxwarden\" (it lands beside Postfix's own lines: the journal, /var/log/mail.log): the command "
           "word, each option given (with its value when the command declares that option; control characters "
           "escaped), the exit status and the time "
           "taken, as in\n.PP\n.RS\n.nf\n"
        << literal("--add-mailname domain-name=example.com mailname=john status=0 time=0.031s") << "\n.fi\n.RE\n"
        << ".PP\nA failed run is logged at level err, a successful one at info. The commands that only report "
           "(status, get, list, check, features, help) log nothing, nor does a help request. The line never holds "
           "a password (passwords come only in the environment), a crypted password or key material: the value "
           "of a declared option whose name holds \"pass\", \"pw\", \"secret\", \"key\", \"token\" or \"cred\" "
           "in any case, and of "
        << literal("--context") << " (a mail handler's own settings), is shown as (withheld); an option the "
           "command does not declare is logged by its name alone, its value and the word after it withheld; and "
           "a word that is no option is only counted. Standard output and standard error are the same with or without a syslog "
           "daemon.\n"
        << ".SH ENVIRONMENT\n"
        << ".TP\n.B " << cmd::kPlainPasswordVariable
        << "\nThe mailbox password in clear text, for the commands that set credentials "
           "(see their descriptions). It wins over\n.BR " << cmd::kCryptedPasswordVariable << ".\n"
        << ".TP\n.B " << cmd::kCryptedPasswordVariable << "\nThe mailbox password already encrypted (crypt(3)).\n"
        << ".PP\nBoth variables are removed from the environment when the program starts, so no program it "
           "starts inherits either, and the "
           "password is never printed or logged.\n";
}

void writeManFiles(std::ostream& out) {
    out << ".SH FILES\n";
    fileEntry(out, KVO_CONF_PATH,
              "Runtime configuration of the panel: \"NAME value\" lines, read once per run; a missing file means "
              "the defaults. boxwarden reads these settings and no other:");
    out << ".RS\n";
    for (const KvoSettingDoc& setting : kKvoSettingsRead) {
        const bool known = setting.index >= 0;
        const std::string fallback = known                  ? kvoConfCompiledDefault(setting.index)
                                     : setting.defaultText ? setting.defaultText
                                                           : std::to_string(setting.seconds);
        out << ".TP\n.B " << (known ? kvoConfName(setting.index) : setting.name) << "\ndefault\n.I "
            << literal(fallback) << ":\n" << roff(setting.use) << ".\n";
    }
    out << ".RE\n";
    namespace tables = tavro::mail::postfix::tables;
    for (const char* table : {tables::kVirtual, tables::kVirtualDomains, tables::kVirtualMailbox, tables::kAliases,
                              tables::kBlacklists})
        fileEntry(out, tablePath(table),
                  std::string("Postfix lookup table \"") + table + "\", rebuilt through postmap(1).");
    fileEntry(out, kMailAuthDBPostfixPath, "SQLite database of the mailbox credentials.");
    fileEntry(out, tavro::mail::postfix::kDisabledMasterCf, "Listeners taken out of master.cf, text unchanged.");
    fileEntry(out, std::string(kvoConfCompiledDefault(TAVRO_MAILNAMES_D)) + "/DOMAIN/MAILNAME",
              "Mail homes, each with its Maildir, maildirsize and .qmail files.");
    fileEntry(out, HANDLERS_ROOT_DIR, "Mail handler tree.");
    fileEntry(out, tavro::mail::domainkeys::kRoot, "DomainKeys private keys.");
    for (const char* file : {tavro::mail::spf::kBehaviorFile, tavro::mail::spf::kRulesFile,
                             tavro::mail::spf::kGuessFile, tavro::mail::spf::kExpFile})
        fileEntry(out, file, "SPF setting, written by --update-spf.");
    fileEntry(out, kAdminPasswordFile,
              "Password of the panel database user, its first line; owned by root, mode 0600 (boxwarden runs as "
              "root; no one else needs to read it).");
    fileEntry(out, kLockDir, "Lock files, one per shared file changed.");
    fileEntry(out, tavro::mail::postfix::kPostmapPath, "Builds the lookup tables.");
    fileEntry(out, tavro::mail::postfix::kPostconfPath, "Reads and changes main.cf.");
    fileEntry(out, tavro::mail::postfix::kPostfixInitScript, "Starts, stops and reloads Postfix.");
    writeOperationsSections(out);
    out << ".SH SEE ALSO\n"
        << ".BR postfix (1),\n.BR postmap (1),\n.BR postconf (1)\n";
}

void writeManPage(std::ostream& out) {
    writeManHead(out);
    writeManCommands(out);
    writeManStatusAndEnvironment(out);
    writeManFiles(out);
}

std::string completionWords(const std::vector<Option>& options) {
    std::string words;
    for (const Option& o : options) {
        if (!words.empty()) words += ' ';
        words += "--" + o.longName + (o.takesValue ? "=" : "");
    }
    return words;
}

void writeCompletion(std::ostream& out) {
    std::string commandWords;
    for (std::size_t i = 0; i < cmd::commandTableSize; ++i) {
        const cmd::CommandRow& row = cmd::commandTable[i];
        if (!row.handler) continue;
        commandWords += std::string(commandWords.empty() ? "" : " ") + row.word;
        if (row.letter) commandWords += std::string(" ") + row.letter;
    }
    out << "# bash completion for boxwarden(8)\n"
        << "# Generated by boxwarden-docs from the command table; do not edit.\n"
        << "_boxwarden() {\n"
        << "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        << "    COMPREPLY=()\n"
        << "    if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
        << "        COMPREPLY=($(compgen -W '" << commandWords << "' -- \"$cur\"))\n"
        << "        return 0\n"
        << "    fi\n"
        << "    # A value after \"--option=\": files, since some values are paths.\n"
        << "    if [ \"$cur\" = = ] || [ \"$prev\" = = ]; then\n"
        << "        compopt -o default 2>/dev/null\n"
        << "        return 0\n"
        << "    fi\n"
        << "    local options\n"
        << "    case ${COMP_WORDS[1]} in\n";
    for (std::size_t i = 0; i < cmd::commandTableSize; ++i) {
        const cmd::CommandRow& row = cmd::commandTable[i];
        const std::vector<Option> options = optionsOf(row);
        if (!row.handler || options.empty()) continue;
        out << "        " << row.word;
        if (row.letter) out << '|' << row.letter;
        out << ") options='" << completionWords(options) << "' ;;\n";
    }
    out << "        *) return 0 ;;\n"
        << "    esac\n"
        << "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
        << "    # An option that takes a value is completed up to its \"=\".\n"
        << "    if [ ${#COMPREPLY[@]} -eq 1 ] && [ \"${COMPREPLY[0]: -1}\" = = ]; then\n"
        << "        compopt -o nospace 2>/dev/null\n"
        << "    fi\n"
        << "    return 0\n"
        << "}\n"
        << "complete -F _boxwarden boxwarden\n";
}

bool writeFile(const char* path, void (*write)(std::ostream&)) {
    std::ofstream out(path);
    write(out);
    out.close();
    if (!out) {
        std::cerr << "boxwarden-docs: cannot write " << path << std::endl;
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: boxwarden-docs MANPAGE COMPLETION" << std::endl;
        return 2;
    }
    return writeFile(argv[1], writeManPage) && writeFile(argv[2], writeCompletion) ? 0 : 1;
}
