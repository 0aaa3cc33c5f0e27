// Operations on the attachment store of a mail home. Names arrive checked
// (the domain in ASCII form) except the attachment's own name, which is
// checked here. Each returns the command's exit status (0 done, 1 after the
// failure was reported); a refused attachment name throws
// std::invalid_argument before anything changes.
#pragma once

#include <optional>
#include <string>

namespace tavro::mail::operations {

int addAttachment(const std::string& domain, const std::string& mailname, const std::string& source,
                  const std::string& name);
int removeAttachment(const std::string& domain, const std::string& mailname, const std::string& name);
// One mail name's attachments, or with no mail name those of every mail home
// of the domain, listed on standard output.
int listAttachments(const std::string& domain, const std::optional<std::string>& mailname, bool inBlocks,
                    bool fullname);

}  // namespace tavro::mail::operations
