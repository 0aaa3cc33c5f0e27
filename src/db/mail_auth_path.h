// Where the mail authentication database lives: one process-wide path that the
// dispatcher chooses once per run and the credentials layer opens. This module
// only names the file; it never opens or creates it.
#pragma once

// Paths selectable by mailAuthDBSelectStyle.
inline constexpr const char* kMailAuthDBPanelPath = "/var/lib/tavro/mail/auth/passwd.db";    // style 0
inline constexpr const char* kMailAuthDBPostfixPath = "/var/spool/postfix/tavro/passwd.db";  // style 1

// The database file the credentials functions work on; starts at style 0.
extern const char* mailAuthDB;

// Replaces the path without copying it: the string must live for the run.
void mailAuthDBSetPath(const char* path);

// 0 selects kMailAuthDBPanelPath, 1 kMailAuthDBPostfixPath; other numbers
// leave the path unchanged.
void mailAuthDBSelectStyle(int style);
