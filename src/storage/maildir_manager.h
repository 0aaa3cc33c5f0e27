// The mail home tree: domain roots (root:popuser 0750) under the mail names
// directory, mail homes with their Maildir folders (popuser 0700), and their
// renaming, backup and removal. Names that would leave the mail names
// directory are refused; nothing inside a mail home is created or given away
// through a symbolic link.
// Failures throw (boost::filesystem::filesystem_error, std::invalid_argument
// for a refused name); nothing is returned as a status.
#pragma once

#include <sys/types.h>

#include <string>

namespace tavro::mail {

// The system user that owns every mail home.
inline constexpr const char* kMailUser = "popuser";
// Appended, with the top directory's inode number, to a tree set aside.
inline constexpr const char* kBackupInfix = ".TavroSaved.";
// The Maildir of a mail home and the attachment store beside it.
inline constexpr const char* kMaildirName = "Maildir";
inline constexpr const char* kAttachmentsName = "@attachments";

// Throws std::invalid_argument unless name is usable as one component of a
// path under the mail names directory: not empty, ".", or "..", and without
// "/", NUL or a line break. what names the kind ("domain name", "mail name").
void checkPathComponent(const std::string& name, const char* what);
// The same as a test: true when name is usable.
bool isSafePathComponent(const std::string& name);

// The mail names directory (kvo.conf TAVRO_MAILNAMES_D, or its default).
std::string mailnamesDir();

class MaildirManager {
public:
    // The shared instance (the Maildir++ manager's, defined with it in
    // mailbox_quota.cc); the first call looks "popuser" up (init), and so
    // does every call after one whose lookup failed.
    static MaildirManager& getInstance();
    // Stores the uid and primary gid of "popuser"; throws SystemError
    // "user popuser not found" when it is missing.
    void init();

    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    // Paths; every name is checked with checkPathComponent.
    std::string getDomainRoot(const std::string& domain) const;
    std::string getDomainRelativeRoot(const std::string& domain) const;
    std::string getMailnameHome(const std::string& domain, const std::string& mailname) const;
    std::string getMailnameRelativeHome(const std::string& domain, const std::string& mailname) const;

    // The operations throw boost::filesystem::filesystem_error (or
    // std::invalid_argument for a refused name).
    void createDomainRoot(const std::string& domain);
    // Returns the backup path, or "" when there was nothing to set aside.
    std::string backupDomainRoot(const std::string& domain);
    // Removes the domain root, and any copy an earlier removal set aside and
    // was killed before removing.
    void removeDomainRoot(const std::string& domain);

    // The home, its folders and the directories holding it are synced to
    // disk before this returns (a failed sync throws "fsync").
    void createMailnameHome(const std::string& domain, const std::string& mailname);
    // Moves the home, carrying a mark of the rename until finishRename;
    // renamed, then the directory holding it synced; likewise for a tree set
    // aside by the backups.
    void renameMailnameHome(const std::string& domain, const std::string& oldName,
                            const std::string& newName);
    // Whether the home of oldName was moved to newName by a rename that has
    // not yet finished (it was killed or failed after the move).
    bool renameInterrupted(const std::string& domain, const std::string& oldName,
                           const std::string& newName) const;
    // Takes the rename's mark away: the whole change is made.
    void finishRename(const std::string& domain, const std::string& newName);
    std::string backupMailnameHome(const std::string& domain, const std::string& mailname);
    void removeMailnameHome(const std::string& domain, const std::string& mailname);

protected:
    MaildirManager() = default;
    ~MaildirManager() = default;
    MaildirManager(const MaildirManager&) = delete;
    MaildirManager& operator=(const MaildirManager&) = delete;

private:
    uid_t uid_ = 0;  // of "popuser", refreshed by init
    gid_t gid_ = 0;  // its primary group
};

}  // namespace tavro::mail
