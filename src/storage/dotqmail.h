// The ".qmail" delivery instructions of a mail home: reset to a placeholder,
// local delivery through deliverquota on and off, forwarding lines. Lines are
// changed with the locked line editor; the file ends up popuser's, mode 0600.
// A forwarding address is never split over two lines, and a link planted in
// place of the file is refused.
#pragma once

#include <string>
#include <utility>

// Plain functions: 0 on success, -1 on failure (reported through messlog2).
int dotqmail_reset(const char* path);
int dotqmail_add_delivery(const char* path);
int dotqmail_remove_delivery(const char* path);
int dotqmail_add_forward(const char* path, const char* address);
int dotqmail_remove_forward(const char* path, const char* address);

namespace tavro::mail {

// The file name inside a mail home.
inline constexpr const char* kDotQmailName = ".qmail";
// The instruction a reset leaves as the first line.
inline constexpr const char* kDotQmailPlaceholder = "| true";
// Delivery into the Maildir with Maildir++ quota checking.
inline constexpr const char* kDotQmailDeliverQuota = "| /usr/bin/deliverquota ./Maildir";
// Plain Maildir delivery; only ever removed.
inline constexpr const char* kDotQmailPlainMaildir = "./Maildir/";
// Prefix of a forwarding line.
inline constexpr char kDotQmailForward = '&';

// Edits one ".qmail" file. Every failure throws SystemError
// "unable to modify <path>" with errno.
class DotQMailManager {
public:
    explicit DotQMailManager(std::string path) : path_(std::move(path)) {}

    void reset();
    void enableDelivery();
    void disableDelivery();
    void addRedirect(const std::string& address);
    void removeRedirect(const std::string& address);

    const std::string& path() const { return path_; }

private:
    [[noreturn]] void fail() const;

    std::string path_;
};

}  // namespace tavro::mail
