// Small owners used everywhere instead of a local copy in each file: the
// process umask for a scope, errno kept across cleanup, an open directory, a
// malloc'd block, and any C resource with its release function.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace tavro {

// Sets the umask for one operation and restores the old one on every way out.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t old_;
};

// Restores errno when the scope ends, so cleanup after a failure (a close,
// an unlink) does not overwrite the errno being reported.
class ErrnoSaver {
public:
    ErrnoSaver() : saved_(errno) {}
    ~ErrnoSaver() { errno = saved_; }
    ErrnoSaver(const ErrnoSaver&) = delete;
    ErrnoSaver& operator=(const ErrnoSaver&) = delete;

private:
    int saved_;
};

// A deleter calling the C function Release; for std::unique_ptr.
template <auto Release>
struct CRelease {
    template <class T>
    void operator()(T* resource) const {
        if (resource) Release(resource);
    }
};

// Owns a T released with the C function Release (MYSQL_RES with
// mysql_free_result, FILE with fclose, ...).
template <class T, auto Release>
using COwner = std::unique_ptr<T, CRelease<Release>>;

// An open directory stream, closed on every way out.
using DirOwner = COwner<DIR, ::closedir>;

// A block from malloc (strdup, the IDNA library...), freed on every way out.
template <class T = char>
using FreeOwner = COwner<T, ::free>;

}  // namespace tavro
