// Exclusive advisory locks (flock) shared with other processes: by default a
// name is locked through "/var/lock/files/<md5 hex of the name>", which must
// already exist. Lock files are root's, mode 0600, in a directory only root
// can change; any other lock file or directory is refused, never used.
// Plain functions report through messlog2; MKLock throws.
#pragma once

#include <memory>
#include <string>

// The lock directory; never created here.
inline constexpr const char* kLockDir = "/var/lock/files";

// A lock record, owned by the caller and released with rm_lock.
struct file_lock_t {
    // > 0: descriptor of the held lock file; 0: a non-blocking attempt found
    // the lock held elsewhere; -1: any other failure.
    int fd = -1;
    std::string path;  // the lock file
};

// Blocking exclusive lock. hashed != 0 locks mk_flock_path(name), otherwise
// the name itself. Returns a new record (null only when it cannot be
// allocated); check it with is_locked.
file_lock_t* mk_lock(const char* name, int hashed);
// The same with LOCK_NB: fd is 0 when another process holds the lock.
file_lock_t* mk_nonblock_lock(const char* name, int hashed);
// True when lock is non-null and holds its lock.
bool is_locked(const file_lock_t* lock);
// Releases the lock and frees the record: 0, or -1 for a null record or a
// failed close.
int rm_lock(file_lock_t* lock);
int free_lock(file_lock_t* lock);

// "/var/lock/files/" followed by the 32 lowercase hex digits of MD5(name).
std::string mk_flock_path(const char* name);

// MD5 of prefix followed by text (a null or empty part is skipped), written
// as 32 lowercase hex digits and a NUL into out (33 bytes). Returns out.
char* get_md5sum(const char* prefix, const char* text, char* out);

namespace tavro {

// Holds an exclusive lock on a file name for its lifetime.
class MKLock {
public:
    enum FilenameFlag { HashedName = 0, PlainName = 1 };
    enum BlockFlag { Blocking = 0, NonBlocking = 1 };

    // Throws SystemError "lock() failed" when the lock cannot be taken, and
    // std::runtime_error "lock(<name>) failed: file is already locked" when a
    // non-blocking attempt finds it held.
    explicit MKLock(const std::string& name, FilenameFlag filename = HashedName,
                    BlockFlag block = Blocking);
    MKLock(MKLock&&) noexcept = default;
    MKLock& operator=(MKLock&&) noexcept = default;
    MKLock(const MKLock&) = delete;
    MKLock& operator=(const MKLock&) = delete;
    ~MKLock() = default;

    bool locked() const { return is_locked(lock_.get()); }
    // Path of the lock file.
    const std::string& path() const;
    // Releases the lock early; the destructor then does nothing.
    void unlock();

private:
    struct Release {
        void operator()(file_lock_t* lock) const { rm_lock(lock); }
    };
    std::unique_ptr<file_lock_t, Release> lock_;
};

}  // namespace tavro
