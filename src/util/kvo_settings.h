// Every kvo.conf setting boxwarden reads, with its default and its use: the
// known variables it takes paths from (kvo_conf.h's table) and the settings
// outside that table, whose names the reading modules take from here. The
// manual page lists them from here and the README's table is checked against
// that list, so neither can drift from the code.
#pragma once

#include "util/kvo_conf.h"

// Present with any value: Courier-IMAP's init script is never run.
inline constexpr const char kNoRestartDaemonSetting[] = "NO_RESTART_DAEMON";
// Seconds, 1 to 86400 (kvoConfGetSeconds); another value means the default.
inline constexpr const char kPanelDbConnectTimeoutSetting[] = "PANEL_DB_CONNECT_TIMEOUT";
inline constexpr unsigned kPanelDbConnectTimeoutDefault = 5;
inline constexpr const char kPanelDbQueryTimeoutSetting[] = "PANEL_DB_QUERY_TIMEOUT";
inline constexpr unsigned kPanelDbQueryTimeoutDefault = 60;
inline constexpr const char kMailAuthLockTimeoutSetting[] = "MAIL_AUTH_DB_LOCK_TIMEOUT";
inline constexpr unsigned kMailAuthLockTimeoutDefault = 60;
// Read by boxwarden-deliver, not by boxwarden.
inline constexpr const char kDeliverCommandTimeoutSetting[] = "BOXWARDEN_DELIVER_COMMAND_TIMEOUT";
inline constexpr unsigned kDeliverCommandTimeoutDefault = 600;

// A setting as the documentation shows it.
struct KvoSettingDoc {
    int index;                // row of the known variables, or -1 for a setting outside that table
    const char* name;         // null for a known variable (its name comes from the table)
    const char* defaultText;  // null for a known variable (its compiled-in default) and a time
    unsigned seconds;         // the default of a time setting, else 0
    const char* use;
};

inline constexpr KvoSettingDoc kKvoSettingsRead[] = {
    {TAVRO_MAILNAMES_D, nullptr, nullptr, 0, "the directory of the mail homes"},
    {COURIER_IMAP_ROOT_D, nullptr, nullptr, 0, "the root of etc/courier-imap/, which holds the Courier variable files"},
    {PRODUCT_ROOT_D, nullptr, nullptr, 0, "PRODUCT_ROOT_D/tmp/rc_actions.log receives Courier-IMAP's init script output"},
    {-1, kNoRestartDaemonSetting, "unset", 0,
     "when set (any value), Courier-IMAP's init script is never run: every action on it counts as done and its "
     "status reads \"is running\""},
    {-1, kPanelDbConnectTimeoutSetting, nullptr, kPanelDbConnectTimeoutDefault, "seconds to connect to the panel database (1 to 86400)"},
    {-1, kPanelDbQueryTimeoutSetting, nullptr, kPanelDbQueryTimeoutDefault, "seconds one panel database read may take (1 to 86400)"},
    {-1, kMailAuthLockTimeoutSetting, nullptr, kMailAuthLockTimeoutDefault,
     "seconds a change retries while another process holds the credentials database locked (1 to 86400)"},
    {-1, kDeliverCommandTimeoutSetting, nullptr, kDeliverCommandTimeoutDefault,
     "seconds boxwarden-deliver lets one .qmail command (or the sendmail of the forwards) run (1 to 86400)"},
};
