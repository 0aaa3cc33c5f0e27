// The attachment store of a mail home: plain files in its "@attachments"
// directory that the panel lets a mail user attach to automatic replies.
// Plain functions: 0 on success, -1 after a reported failure (messlog2).
// Nothing here follows a symbolic link inside a mail home.
#pragma once

namespace tavro::mail {

// True when name can be an attachment: not empty, ".", or "..", and without
// "/" or a control character.
bool isAttachmentName(const char* name);

}  // namespace tavro::mail

// Copies source into the mail name's attachment directory as name, mode 0644.
int add_attachment(const char* mailname, const char* domain, const char* source, const char* name);
// Removes the attachment; one that does not exist counts as removed.
int remove_attachment(const char* mailname, const char* domain, const char* name);
// One "name<TAB>size" line per attachment on standard output; the size in
// bytes, or with inBlocks the allocated 512-byte blocks times 512; with
// fullname the whole path instead of the name.
int list_attachments(const char* mailname, const char* domain, bool inBlocks, bool fullname);
// The same for every directory of the domain's root; a mail home whose
// listing fails is reported but does not fail the whole.
int list_all_attachments(const char* domain, bool inBlocks, bool fullname);
