#!/usr/bin/env bash
# Starts and stops, inside the sandbox, the mail servers that read what
# boxwarden writes: Postfix set up for virtual mailbox hosting from
# config/postfix-virtual.cf with the sandbox's own routing of
# config/postfix-sandbox.cf, and Dovecot IMAP from config/dovecot.conf with
# boxwarden's credentials database as its password database. Both listen on
# the sandbox's loopback only. Mail for the mailboxes goes through
# boxwarden-deliver (config/postfix-master.cf: its LMTP server, and the
# pipe(8) entry of the fallback): start installs DELIVER (a built
# boxwarden-deliver) as /usr/sbin/boxwarden-deliver, where the master.cf
# entries name it, unless it is installed there already.
#
#   scripts/mail-servers.sh start [DELIVER]|stop
set -euo pipefail
[ "${BOXWARDEN_IN_SANDBOX:-}" = 1 ] || { echo "mail-servers.sh: run inside scripts/sandbox.sh" >&2; exit 1; }
config=$(cd "$(dirname "$0")/../config" && pwd)
tavro=/var/spool/postfix/tavro
export LANG=C

start() {
  local uid gid line
  uid=$(id -u popuser); gid=$(id -g popuser)
  while IFS= read -r line; do
    case "$line" in ''|'#'*) continue ;; esac
    line=${line//@POPUSER_UID@/$uid}
    line=${line//@POPUSER_GID@/$gid}
    postconf -e "$line"
  done < <(cat "$config/postfix-virtual.cf" "$config/postfix-sandbox.cf")
  # Short-lived server processes: every SMTP connection gets an smtpd that
  # opens the tables afresh and reconnects to cleanup and trivial-rewrite,
  # which notice a changed table then. A production server notices a change
  # within max_idle and ipc_idle, longer than a test or the demo should wait.
  postconf -e max_use=1 ipc_idle=1s
  local deliver=${1:-}
  if [ -n "$deliver" ]; then
    install -m 0755 "$deliver" /usr/sbin/boxwarden-deliver
  elif [ ! -x /usr/sbin/boxwarden-deliver ]; then
    echo "mail-servers.sh: no boxwarden-deliver; give the built one" >&2; return 1
  fi
  while IFS= read -r line; do
    case "$line" in ''|'#'*) continue ;; esac
    postconf -Me "${line%% *}/unix=$line"
  done < "$config/postfix-master.cf"
  # What the installation provides: every table main.cf names exists, even
  # empty, since smtpd defers all mail while a named table is missing.
  mkdir -p "$tavro"
  for table in virtual virtual_domains vmailbox aliases blacklists; do
    [ -e "$tavro/$table.db" ] || { : >> "$tavro/$table"; postmap "hash:$tavro/$table"; }
  done
  /etc/init.d/postfix start >/dev/null

  # The sandbox's own lines (loopback only, no TLS, its own log), then what
  # boxwarden needs, as boxwarden-setup installs it on a host.
  install -m 0644 "$config/dovecot.conf" /etc/dovecot/conf.d/90-boxwarden.conf
  cat > /etc/dovecot/boxwarden.conf <<'EOF'
protocols = imap
listen = 127.0.0.1
base_dir = /run/dovecot
log_path = /var/log/dovecot.log
# No TLS in the sandbox; plain-text logins stay refused except from the host
# itself (Dovecot's default), which is where the tests and the demo connect.
ssl = no
!include /etc/dovecot/conf.d/90-boxwarden.conf
EOF
  install -m 0600 "$config/dovecot-sql.conf.ext" /etc/dovecot/boxwarden-sql.conf.ext
  install -m 0755 "$config/dovecot-userdb" /etc/dovecot/boxwarden-userdb
  # Dovecot's master keeps the descriptors it started with; a caller that
  # reads this script's output would otherwise wait for it to exit.
  dovecot -c /etc/dovecot/boxwarden.conf </dev/null >>/var/log/dovecot.log 2>&1 ||
    { cat /var/log/dovecot.log >&2; return 1; }
}

stop() {
  [ -e /etc/dovecot/boxwarden.conf ] && { dovecot -c /etc/dovecot/boxwarden.conf stop 2>/dev/null || true; }
  /etc/init.d/postfix stop >/dev/null 2>&1 || true
}

case "${1:-}" in
  start) start "${2:-}" ;;
  stop) stop ;;
  *) echo "usage: mail-servers.sh start [DELIVER]|stop" >&2; exit 2 ;;
esac
