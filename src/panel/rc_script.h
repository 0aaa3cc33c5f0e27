// Controlling a system daemon through its init script: find the script of a
// named service, run it with one action (detached, output appended to the
// service script log) and turn its exit status into 0 or -1. Warnings go
// through messlog_plain; a script that is not there or not a regular file is
// fatal. The program drives only Courier-IMAP this way.
#pragma once

// "start", "stop", "restart", "reload", "status"... on the service's script.
// Sets QUIET=yes; does nothing and returns 0 when the runtime configuration
// defines NO_RESTART_DAEMON. 0 on success, -1 on failure (unknown service,
// no script, script failed).
int restart_daemon(const char* service, const char* action);
// Runs the first existing of "/etc/init.d/SERVICE", "/etc/init.d/SERVICE.sh",
// "/etc/init.dSERVICE"; warning and -1 when there is none.
int rcd_ctrl(const char* service, const char* action);
// rc_script_gen(script, script, action, 1).
int rc_script(const char* script, const char* action);
// Runs script with argument 0 name and argument 1 action ("graceful" runs as
// "reload") in its own directory and session, standard input and output on
// PRODUCT_ROOT_D/tmp/rc_actions.log, and waits. 0 when it exits 0; -1
// otherwise, with a warning unless the action is "status" or report is 0.
int rc_script_gen(const char* script, const char* name, const char* action, int report);
// "is running" for 0, "is stopped" otherwise, and a newline, on stdout.
void print_status(int result);
