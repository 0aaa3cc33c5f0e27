#!/usr/bin/env bash
# tests/setup/mail_host_test.sh on the sandbox's copy of this machine: the
# built programs and config/ put where the package installs them (the
# sandbox's /usr is a throw-away overlay), then the same checks as on a
# pristine host installed from the package (scripts/package-host-test.sh).
#
#   mail_host_sandbox.sh BUILD_DIR     (inside scripts/sandbox.sh)
set -euo pipefail
[ "${BOXWARDEN_IN_SANDBOX:-}" = 1 ] || { echo "mail_host_sandbox.sh: run inside scripts/sandbox.sh" >&2; exit 1; }
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
for p in boxwarden boxwarden-authdb boxwarden-setup boxwarden-deliver boxwarden-spf; do
  [ -e "$build/src/$p" ] && install -m 0755 "$build/src/$p" /usr/sbin/
done
install -d /usr/share/boxwarden /usr/lib/boxwarden
install -m 0644 "$build"/lib/boxwarden/* /usr/lib/boxwarden/
install -m 0644 "$repo"/config/* /usr/share/boxwarden/
chmod 0755 /usr/share/boxwarden/dovecot-userdb /usr/share/boxwarden/courier-imap.init
# Debian's Dovecot names a certificate of its own that its installation
# makes; the host's copy may lack it, a fresh installation has it.
if [ ! -e /etc/dovecot/private/dovecot.pem ]; then
  install -d -m 0700 /etc/dovecot/private
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=dovecot.test \
    -keyout /etc/dovecot/private/dovecot.key -out /etc/dovecot/private/dovecot.pem >/dev/null 2>&1
fi
# The sandbox starts without a credentials database, as a fresh host does.
exec "$here/mail_host_test.sh" "$repo/scripts"
