// The mail service commands that change something, each whole in one
// function: listeners switched in master.cf (submission as the panel's
// "message_submission" setting says), then Postfix started, stopped,
// restarted or reloaded, then Courier-IMAP. components is the bit mask of
// the selected mail components (postfix/services.h). Each returns the
// command's exit status: 0, or 1 after every failure was reported.
#pragma once

namespace tavro::mail::operations {

int startServices(unsigned components);
int stopServices(unsigned components);
int restartServices(unsigned components);
int reloadServices(unsigned components);
// The SMTP listeners alone, reloading Postfix when master.cf changed.
int startSmtpListeners();
int stopSmtpListeners();
// Postfix alone: the init script's status.
int startMta();
int stopMta();
// The submission listener on or off in master.cf, then a reload if needed.
int enableSubmission();
int disableSubmission();

}  // namespace tavro::mail::operations
