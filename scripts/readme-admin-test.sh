#!/usr/bin/env bash
# The README's administrator's path, run as written on a fresh Debian 12:
# every ```sh block of its section "The administrator's path", in order,
# each with bash -e, in a throw-away copy of a pristine Debian 12 holding a
# clean clone of this checkout's HEAD (scripts/pristine-root.sh). Then the
# message of the worked example must be in alice's Maildir (cur/, once the
# example's IMAP fetch has read it), and that fetch must show it signed. Run as root; needs Debian's mirror:
#
#   scripts/readme-admin-test.sh
#
# The blocks that install run with the host's network, with every service
# start refused (policy-rc.d), so nothing listens on the host; the rest run
# in a network namespace of their own, where this script first starts the
# services as apt-get would have on a real host. MariaDB and iproute2 (this
# script's own tool) are installed beforehand for that reason.
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "readme-admin-test.sh: must run as root" >&2; exit 1; }
  started=$(date +%s)
  status=0
  "$(cd "$(dirname "$0")" && pwd)/pristine-root.sh" bash scripts/readme-admin-test.sh --inside || status=$?
  echo "== README administrator's path: $([ $status = 0 ] && echo passed || echo FAILED) in $(( $(date +%s) - started )) s"
  exit $status
fi

if [ "${1:-}" = --inside ] && [ "${2:-}" != --servers ]; then
  blocks=/tmp/readme-blocks
  mkdir -p "$blocks"
  awk -v dir="$blocks" '
    /^## The administrator.s path/ { on = 1; next }
    on && /^## / { exit }
    on && /^```sh$/ { n++; file = sprintf("%s/%02d.sh", dir, n); code = 1; next }
    code && /^```$/ { code = 0; close(file); next }
    code { print > file }' README.md
  ls "$blocks"/*.sh >/dev/null || { echo "FAIL: no blocks in the README's administrator's path" >&2; exit 1; }
  export DEBIAN_FRONTEND=noninteractive
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  echo "mail.example.test" > /etc/hostname
  first=$(ls "$blocks"/*.sh | head -1)
  echo "== $(basename "$first"): with the host's network, no service starts"
  bash -e -x "$first"
  apt-get install -y -qq iproute2 mariadb-server >/dev/null
  rm -f /usr/sbin/policy-rc.d "$first"
  exec unshare --net --uts "$0" --inside --servers
fi

# In a network namespace of its own: the servers apt-get would have started.
ip link set lo up
hostname mail.example.test
for s in mariadb postfix dovecot opendkim; do /etc/init.d/$s start >/dev/null 2>&1 || echo "note: $s did not start"; done
out=/tmp/readme-out
for block in /tmp/readme-blocks/*.sh; do
  echo "== $(basename "$block")"
  bash -e -x "$block" 2>&1 | tee -a "$out"
  [ "${PIPESTATUS[0]}" = 0 ] || { echo "FAIL: README block $(basename "$block")" >&2; exit 1; }
done
status=0
# The IMAP fetch has read it, so it has moved to cur/.
ls /var/qmail/mailnames/example.com/alice/Maildir/cur/* >/dev/null 2>&1 || { echo "FAIL: no message in Maildir/cur" >&2; status=1; }
grep -q '^Subject: hello' "$out" || { echo "FAIL: the IMAP fetch shows no Subject: hello" >&2; status=1; }
grep -q '^DKIM-Signature:' "$out" || { echo "FAIL: the message read over IMAP is not signed" >&2; status=1; }
grep -q '^default._domainkey.example.com. IN TXT "v=DKIM1' "$out" || { echo "FAIL: --dns printed no DKIM record" >&2; status=1; }
[ $status = 0 ] && echo "ok: the README's administrator's path works as written"
exit $status
