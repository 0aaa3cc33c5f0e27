/*
 * Turns attachment commands into storage-layer calls. The attachment name is checked first, so a
 * refused name throws std::invalid_argument before anything changes, and each storage result is
 * mapped to an exit status.
 */
#include "operations/attachments.h"

#include <stdexcept>

#include "storage/attachments.h"
#include "util/strings.h"

namespace tavro::mail::operations {

namespace {

// Returns name unchanged, so a caller can check it and use it in one expression.
const std::string& checkedAttachmentName(const std::string& name) {
    if (!isAttachmentName(name.c_str()))
        throw std::invalid_argument("invalid attachment file name '" + printable(name) + "'");
    return name;
}

// Any non-zero storage result, such as -1, becomes exit status 1.
int status(int result) { return result == 0 ? 0 : 1; }

}  // namespace

int addAttachment(const std::string& domain, const std::string& mailname, const std::string& source,
                  const std::string& name) {
    checkedAttachmentName(name);
    // The storage call takes the mail name before the domain, the reverse of this function's
    // order.
    return status(add_attachment(mailname.c_str(), domain.c_str(), source.c_str(), name.c_str()));
}

int removeAttachment(const std::string& domain, const std::string& mailname, const std::string& name) {
    checkedAttachmentName(name);
    return status(remove_attachment(mailname.c_str(), domain.c_str(), name.c_str()));
}

int listAttachments(const std::string& domain, const std::optional<std::string>& mailname, bool inBlocks,
                    bool fullname) {
    if (!mailname) return status(list_all_attachments(domain.c_str(), inBlocks, fullname));
    return status(list_attachments(mailname->c_str(), domain.c_str(), inBlocks, fullname));
}

}  // namespace tavro::mail::operations
