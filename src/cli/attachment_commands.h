// Commands of the attachment store: add, remove and list the files a mail
// user may attach to automatic replies.
#pragma once

namespace tavro::mail::postfix::boxwarden_commands {

int addAttachment(int argc, char** argv);
int removeAttachment(int argc, char** argv);
int listAttachments(int argc, char** argv);

}  // namespace tavro::mail::postfix::boxwarden_commands
