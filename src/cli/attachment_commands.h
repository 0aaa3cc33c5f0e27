// Commands of the attachment store: add, remove and list the files a mail
// user may attach to automatic replies.
// Each handler returns the run's exit status: 0, or 1 after the failure was
// printed; a refused value throws to the entry point (status 1).
#pragma once

namespace tavro::mail::postfix::boxwarden_commands {

class ProgramOptionsHelper;

int addAttachment(int argc, char** argv);
int removeAttachment(int argc, char** argv);
int listAttachments(int argc, char** argv);

// The options the commands declare, for the command table.
void addAttachmentOptions(ProgramOptionsHelper& helper);
void removeAttachmentOptions(ProgramOptionsHelper& helper);
void listAttachmentsOptions(ProgramOptionsHelper& helper);
}  // namespace tavro::mail::postfix::boxwarden_commands
