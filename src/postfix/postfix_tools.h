// Where the Postfix tools the program runs are installed, and the files of a
// running Postfix it reads. Every run of postmap, postconf or the init script
// names its program through these constants.
#pragma once

namespace tavro::mail::postfix {

inline constexpr const char* kPostmapPath = "/usr/sbin/postmap";
inline constexpr const char* kPostconfPath = "/usr/sbin/postconf";
// Run with "start", "stop", "restart" or "reload" and the environment LANG=C.
inline constexpr const char* kPostfixInitScript = "/etc/init.d/postfix";
// The master's pid in decimal; Postfix runs when that process has a qmgr child.
inline constexpr const char* kPostfixMasterPid = "/var/spool/postfix/pid/master.pid";

}  // namespace tavro::mail::postfix
