/*
 * Reads the password database with a reentrant lookup that grows its buffer until the entry fits,
 * tests address text for loopback, and reopens closed standard descriptors on /dev/null.
 * tavro_ugid wraps tavro_getpw and turns its failure into 0; no state is shared.
 */
#include "util/system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/log.h"

int tavro_getpw(const char* user, uid_t* uid, gid_t* gid, std::string* home) {
    // sysconf gives -1 when the size is indeterminate, so 1024 bytes are used as the first try.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc;
    // ERANGE means the entry did not fit, so the buffer doubles (1024, 2048, 4096...) and the
    // lookup repeats; EINTR repeats it as is.
    while ((rc = getpwnam_r(user ? user : "", &entry, buffer.data(), buffer.size(), &found)) == ERANGE ||
           rc == EINTR) {
        if (rc == ERANGE) buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 || !found) {
        // Not found is no system error; a lookup failure carries its own.
        errno = rc;
        messlog2(0, 0, "Unable to getpwnam for user %s", user ? user : "(null)");
        return -1;
    }
    if (uid) *uid = found->pw_uid;
    if (gid) *gid = found->pw_gid;
    if (home) *home = found->pw_dir;
    return 0;
}

unsigned tavro_ugid(const char* user, int wantGroup) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (tavro_getpw(user, &uid, &gid, nullptr) < 0) return 0;
    return wantGroup ? gid : uid;
}

bool isLoopbackIP(const char* text) {
    if (!text) return false;
    if (strncmp(text, "127.", 4) == 0) return true;
    struct in6_addr addr;
    if (inet_pton(AF_INET6, text, &addr) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&addr)) return true;
    // The first 13 bytes of an IPv4-mapped 127 address: ten zeros, 0xff 0xff, then 127, as in
    // ::ffff:127.0.0.1.
    static const unsigned char mapped127[13] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127};
    return memcmp(addr.s6_addr, mapped127, sizeof mapped127) == 0;
}

int open_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open returns the lowest free descriptor, which is this one.
        int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened < 0) return -1;
        if (opened != fd) {
            close(opened);
            return -1;
        }
    }
    return 0;
}
