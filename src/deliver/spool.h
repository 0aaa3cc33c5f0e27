// The message of one delivery, spooled once to an unlinked file on disk (so
// memory stays small whatever its size): the Return-Path and Delivered-To
// lines, then the message as received. It is read only at given offsets, so
// no reader moves another's place; commands get copies through a pipe, never
// the file. Never throws; false says it failed, errno why.
#pragma once

#include <sys/types.h>

#include <string>

#include "util/unique_fd.h"

namespace boxwarden::deliver {

// An unlinked file in dir, for reading and writing; none on failure (errno).
tavro::UniqueFd unlinkedFile(const std::string& dir);

class Spool {
public:
    // Copies head and then the rest of in into an unlinked file in dir.
    bool fill(const std::string& dir, const std::string& head, std::size_t deliveredToAt, int in);

    // Reads up to length bytes at offset; 0 at the end, -1 on an error.
    ssize_t readAt(char* buffer, std::size_t length, off_t offset) const;
    // The descriptor, for readers that only pread.
    int fd() const { return fd_.get(); }

    // Whether the message's header (up to its first empty line) has a
    // "Delivered-To:" line for address, compared ignoring case.
    bool deliveredTo(const std::string& address) const;

    off_t size() const { return size_; }
    off_t deliveredToAt() const { return deliveredToAt_; }

private:
    tavro::UniqueFd fd_;
    off_t size_ = 0;
    off_t messageStart_ = 0;
    off_t deliveredToAt_ = 0;
};

}  // namespace boxwarden::deliver
