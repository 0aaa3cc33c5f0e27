/*
 * Prints the fixed feature list of the --features report as PHP assignments, one per line, in
 * table order. printFeatures walks kFeatures and hands each pair to print_feature. print_feature
 * uses isBareWord to choose between the bare and the quoted form. Nothing is read from the system.
 */
#include "cli/features.h"

#include <cstdio>
#include <cstring>

namespace tavro::mail::postfix::boxwarden_commands {

namespace {

// A feature name and its printed value, both static texts.
struct Feature {
    const char* name;
    const char* value;
};

// Printed in this order.
const Feature kFeatures[] = {
    {"MailName_SetName", "true"},
    {"MailName_SetDomain", "true"},
    {"MailName_Quota", "true"},
    {"MailName_SetQuota", "true"},
    {"MailName_Size", "true"},
    {"MailName_Password", "true"},
    {"MailName_SetPassword", "true"},
    {"MailName_Postbox", "true"},
    {"MailName_SetPostbox", "true"},
    {"MailName_Forward", "true"},
    {"MailName_MultiForward", "true"},
    {"MailName_SetForward", "true"},
    {"MailName_AutoResponder", "true"},
    {"MailName_SetAutoResponder", "true"},
    {"MailName_Aliases", "true"},
    {"Domain_SetName", "true"},
    {"Domain_Enable", "true"},
    {"Domain_SetEnable", "true"},
    {"Domain_Quota", "true"},
    {"Domain_SetQuota", "true"},
    {"Domain_Bounce", "true"},
    {"Domain_SetBounce", "true"},
    {"Domain_Catch", "true"},
    {"Domain_SetCatch", "true"},
    {"Domain_Reject", "true"},
    {"Common_BadMail", "true"},
    {"Common_MaxLetterSize", "true"},
    {"Common_SetMaxLetterSize", "true"},
    {"Relay", "true"},
    {"Relay_Set", "true"},
    {"Relay_Open", "true"},
    {"Relay_Closed", "true"},
    {"Relay_AuthorizationIsRequired", "true"},
    {"Relay_AuthType_None", "true"},
    {"Relay_AuthType_POP3_SMTP", "true"},
    {"Relay_AuthType_POP3", "false"},
    {"Relay_AuthType_SMTP", "true"},
    {"Relay_POP3_LockTime", "true"},
    {"Relay_WhiteList", "true"},
    {"Relay_WhiteList_Mask", "true"},
    {"Relay_BlackList", "true"},
    {"Relay_WhiteList_BlackList", "true"},
    {"MapsProtection", "true"},
    {"SetMapsProtection", "true"},
    {"AccountsFormat_Simple", "false"},
    {"AccountsFormat_Compound", "true"},
    {"AccountsFormat_Both", "false"},
    {"AccountsFormat_Set", "true"},
    {"Mail_Send", "true"},
    {"Mail_Attachments", "true"},
    {"Mail_Forward", "true"},
    {"SMTP_Server", "Postfix"},
    {"IMAP_POP3_Server", "Courier-IMAP"},
    {"SMTP_Server_package", "postfix"},
    {"IMAP_POP3_Server_package", "courier-imap"},
    {"Message_Submission", "true"},
    {"Message_Submission_all_IP", "true"},
    {"Message_Submission_Dedicated_IP", "false"},
};

// Only the exact texts "true" and "false" count, so "True" or "yes" would be printed in quotes.
bool isBareWord(const char* value) { return std::strcmp(value, "true") == 0 || std::strcmp(value, "false") == 0; }

}  // namespace

// For {"SMTP_Server", "Postfix"} this prints $features['SMTP_Server'] = "Postfix"; and for
// {"Relay", "true"} it prints $features['Relay'] = true;.
int print_feature(const char* name, const char* value) {
    int written = isBareWord(value) ? std::printf("$features['%s'] = %s;\n", name, value)
                                    : std::printf("$features['%s'] = \"%s\";\n", name, value);
    // printf returns the number of characters written, or a negative value on an output error.
    return written > 0 ? 0 : -1;
}

int printFeatures(int argc, char** argv) {
    // The result of each line is not checked, and the command returns 0 whatever printf reported.
    for (const auto& feature : kFeatures) print_feature(feature.name, feature.value);
    // Flushes so the whole list is written out before the handler returns to the dispatcher.
    std::fflush(stdout);
    return 0;
}

}  // namespace tavro::mail::postfix::boxwarden_commands
