// User and group lookups through the password database, and recognition of
// loopback addresses in textual form.
#pragma once

#include <sys/types.h>

#include <string>

// Fills each non-null output with the user's uid, primary gid and home.
// 0, or -1 after the warning "Unable to getpwnam for user %s".
int tavro_getpw(const char* user, uid_t* uid, gid_t* gid, std::string* home);
// The user's uid (wantGroup 0) or primary gid (otherwise); 0 when unknown.
unsigned tavro_ugid(const char* user, int wantGroup);

// True for text beginning with "127.", for ::1 and for IPv4-mapped 127
// addresses (::ffff:127.x.y.z); false for anything else, host names included.
bool isLoopbackIP(const char* text);
inline bool isLoopbackIP(const std::string& text) { return isLoopbackIP(text.c_str()); }

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that a
// descriptor opened later can never be taken for standard input or output
// (and, say, handed to a child as its stdin). 0, or -1 when /dev/null cannot
// be opened.
int open_closed_standard_descriptors();
