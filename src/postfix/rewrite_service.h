// Making Postfix's address rewriting (trivial-rewrite) read its tables again
// after a new domain, the way "postfix reload" does: master is asked to
// restart its services, and each old daemon ends on its own once it is let
// go. A daemon that is killed before it served anyone would make master stop
// the whole service for service_throttle_time, so none is signalled itself.
#pragma once

#include <string>

namespace tavro::mail::postfix {

// Where master keeps its pid, under queue_directory.
inline constexpr const char* kMasterPidFile = "pid/master.pid";
inline constexpr const char* kMasterName = "master";

// The pid of the running Postfix master: the one its pid file names, when
// that process runs daemon_directory's master; 0 when Postfix is not running
// or postconf cannot say where to look (one postconf run).
pid_t runningMaster();

// Sends master SIGHUP (Postfix's reload) when it runs; Postfix not running
// is no failure (it starts with the tables as they are).
void reloadRewriteService();

}  // namespace tavro::mail::postfix
