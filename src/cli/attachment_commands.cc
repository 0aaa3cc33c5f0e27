/*
 * Declares the options of the three attachment commands and runs them: each handler builds
 * CommandOptions from its argv, which parses against that command's table row, takes the domain in
 * checked ASCII form and the mail name through mailname_validators::checkMailName, and hands both
 * to the operations layer. Listing takes either one mail name or all of them, and refuses both or
 * neither before the domain or mail name is checked.
 */
#include "cli/attachment_commands.h"

#include <iostream>
#include <optional>
#include <string>

#include "cli/command_options.h"
#include "cli/common_options.h"
#include "cli/options.h"
#include "operations/attachments.h"
#include "postfix/validators.h"
#include "util/uerr.h"

namespace tavro::mail::postfix::boxwarden_commands {

namespace {

const OptionDecl<std::string> kFileName{"file-name", "uploaded file name"};
const OptionDecl<std::string> kAttachmentName{"attachment-file-name", "attachment file name"};
const SwitchDecl kInBlocks{"in-blocks", "report in blocks rather than bytes (false by default)"};
const SwitchDecl kFullname{"fullname", "report full attachment paths (false by default)"};
const SwitchDecl kMailAll{"mail-all", "report attachments for all mailnames (false by default)"};

// Picked by listAttachments: kBothGiven when both options were given, kNoneGiven when neither was.
constexpr const char* kBothGiven = "you should not use --mailname and --mail-all together";
constexpr const char* kNoneGiven = "neither --mailname nor --mail-all are specified";

// The checked mail name of the command.
std::string mailnameOption(const CommandOptions& helper) {
    // text gives "" when --mailname was absent, so the validator decides on the empty string too;
    // a name it refuses throws out of the handler to the entry point.
    const std::string mailname = helper.text("mailname");
    mailname_validators::checkMailName(mailname);
    return mailname;
}

}  // namespace

void addAttachmentOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()
        (options::domainName, Mandatory::Yes)
        (options::mailname, Mandatory::Yes)
        (kFileName, Mandatory::Yes)
        (kAttachmentName, Mandatory::Yes);
}

void removeAttachmentOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()
        (options::domainName, Mandatory::Yes)
        (options::mailname, Mandatory::Yes)
        (kAttachmentName, Mandatory::Yes);
}

// --mailname is not mandatory here because --mail-all may stand in for it; listAttachments
// enforces that exactly one of the two is present.
void listAttachmentsOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()
        (kInBlocks)
        (kFullname)
        (options::domainName, Mandatory::Yes)
        (kMailAll)
        (options::mailname);
}

int addAttachment(int argc, char** argv) {
    CommandOptions helper(argc, argv);
    const std::string domain = helper.domain();
    const std::string mailname = mailnameOption(helper);
    return operations::addAttachment(domain, mailname, helper.text("file-name"),
                                     helper.text("attachment-file-name"));
}

int removeAttachment(int argc, char** argv) {
    CommandOptions helper(argc, argv);
    const std::string domain = helper.domain();
    const std::string mailname = mailnameOption(helper);
    return operations::removeAttachment(domain, mailname, helper.text("attachment-file-name"));
}

int listAttachments(int argc, char** argv) {
    CommandOptions helper(argc, argv);
    const bool all = helper.vm.count("mail-all") > 0;
    const bool one = helper.vm.count("mailname") > 0;
    // Equal flags mean both or neither: both true picks kBothGiven, both false kNoneGiven; the
    // message goes to uerr before the usage text is printed with status 1.
    if (all == one) {
        uerr << (all ? kBothGiven : kNoneGiven) << std::endl;
        helper.usage(1, std::cout);
    }
    const bool inBlocks = helper.vm.count("in-blocks") > 0;
    const bool fullname = helper.vm.count("fullname") > 0;
    const std::string domain = helper.domain();
    std::optional<std::string> mailname;
    // With --mail-all the optional is passed empty and --mailname is never read or checked.
    if (!all) mailname = mailnameOption(helper);
    return operations::listAttachments(domain, mailname, inBlocks, fullname);
}

}  // namespace tavro::mail::postfix::boxwarden_commands
