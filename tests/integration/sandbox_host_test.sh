#!/usr/bin/env bash
# Runs outside the sandbox: does everything a destructive test could do at the
# fixed paths inside the sandbox, and checks that the host saw none of it.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
before=$("$here/scripts/host-fingerprint.sh")
"$here/scripts/sandbox.sh" bash -euc '
  printf "a@example.com x\n" > /var/spool/postfix/tavro/virtual
  /usr/sbin/postmap hash:/var/spool/postfix/tavro/virtual
  [ "$(/usr/sbin/postmap -q a@example.com hash:/var/spool/postfix/tavro/virtual)" = x ]
  /usr/sbin/postconf -e message_size_limit=12345
  [ "$(/usr/sbin/postconf -h message_size_limit)" = 12345 ]
  id popuser >/dev/null
  echo damage > /etc/passwd-extra; rm -f /etc/hostname; touch /var/lock/files/x
  mkdir -p /var/lib/mysql/kvo; echo x > /var/spool/postfix/pid/master.pid
'
after=$("$here/scripts/host-fingerprint.sh")
if [ "$before" != "$after" ]; then
  echo "host changed: $before -> $after" >&2
  exit 1
fi
echo "host unchanged ($after)"
