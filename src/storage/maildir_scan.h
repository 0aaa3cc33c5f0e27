// Private to the maildirsize module: the count of a Maildir's messages
// (new and cur of the Maildir and of every folder but ".Trash"), the way a
// Maildir++ delivery agent adds them up, and whether it may have missed one.
#pragma once

#include <ctime>

namespace tavro::mail::storage {

struct Usage {
    long long bytes = 0;
    unsigned long long messages = 0;
    timespec latest{0, 0};  // newest mtime among the counted new/cur folders
};

// Adds every message of the Maildir open at mdFd to u; false (errno set) when
// a listing failed part-way.
bool scanMaildir(int mdFd, Usage& u);
// True when a new or cur folder changed after since or the Maildir could not
// be examined: then the count may have missed a delivery.
bool changedSince(int mdFd, const char* maildir, const timespec& since);

}  // namespace tavro::mail::storage
