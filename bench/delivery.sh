#!/usr/bin/env bash
# shellcheck disable=SC2154  # build and bw are set by use_build (lib.sh)
# Local delivery, four transports side by side into the same Maildirs, with
# the .qmail deliverquota line and a Maildir++ quota on every mailbox:
#   virtual   Postfix's virtual(8) (reads neither .qmail nor quota: the pace)
#   pipe      boxwarden-deliver under pipe(8), one run per recipient (the fallback)
#   lmtp      boxwarden-deliver --lmtp under spawn(8), through lmtp(8) (what ships)
#   dovecot   Debian's dovecot-lmtpd through lmtp(8), Maildir++ quota on
# MESSAGES messages of 10 kB (default 1,000) through SMTP to one domain of
# 100 mailboxes, first one recipient per message, then 10; the sides
# alternate RUNS times (default 3) in the sandbox. The messages are taken
# while held, then released at once, so only delivery is timed: from the
# release to the empty queue (every copy checked in new/). Prints messages
# per second, the ratios, and the peak RSS per delivering process: the
# largest VmHWM of the long-lived ones (virtual, the two LMTP servers) when
# the last message is in, and for pipe one delivery run as pipe(8) runs it.
#
#   bench/delivery.sh BUILD_DIR [MESSAGES]    (needs root; builds nothing)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
in_sandbox "$0" "$@"
# shellcheck source=bench/world.sh disable=SC2154  # tavro, mailnames, authdb come from world.sh
. "$here/world.sh"

use_build delivery.sh "delivery.sh BUILD_DIR [MESSAGES]" "${1:-}"
messages=${2:-1000}
runs=${RUNS:-3}
d=bench.test
mailboxes=100
[ -x /usr/lib/dovecot/lmtp ] || { echo "delivery.sh: dovecot-lmtpd is not installed (scripts/install-deps.sh)" >&2; exit 1; }

dovecot_conf=/etc/dovecot/bench-lmtp.conf
stop_all() {
  [ -e "$dovecot_conf" ] && { dovecot -c "$dovecot_conf" stop 2>/dev/null || true; }
  world_stop
}
world_start "$build"
trap stop_all EXIT
world_domain "$d" 1 "$mailboxes" 0
for i in $(seq 0 $((mailboxes - 1))); do
  printf '| true\n| /usr/bin/deliverquota ./Maildir\n' > "$mailnames/$d/n$i/.qmail"
  chown popuser: "$mailnames/$d/n$i/.qmail"; chmod 0600 "$mailnames/$d/n$i/.qmail"
  "$bw" --set-mailbox-disk-quota --domain-name="$d" --mailname="n$i" --disk-quota=1000000000 >/dev/null
done

# Dovecot's LMTP server on the same Maildirs and the same maildirsize quota
# (its Maildir++ backend), as popuser, where lmtp(8) reaches it.
cat > "$dovecot_conf" <<CONF
protocols = lmtp
base_dir = /run/dovecot-lmtp
log_path = /var/log/dovecot-lmtp.log
ssl = no
first_valid_uid = $(id -u popuser)
mail_location = maildir:~/Maildir
mail_plugins = quota
passdb {
  driver = static
  args = nopassword=y
}
userdb {
  driver = static
  args = uid=popuser gid=popuser home=$mailnames/%d/%n allow_all_users=yes
}
plugin {
  quota = maildir:User quota
  quota_rule = *:storage=1000000000B
}
service lmtp {
  unix_listener /var/spool/postfix/private/dovecot-lmtp {
    user = postfix
    group = postfix
    mode = 0600
  }
}
CONF
dovecot -c "$dovecot_conf" </dev/null >>/var/log/dovecot-lmtp.log 2>&1 ||
  { cat /var/log/dovecot-lmtp.log >&2; exit 1; }

# A production Postfix's process reuse (the test set-up makes every process
# short-lived), and every message from SMTP held until released.
postconf -e max_use=100 ipc_idle=5s "smtpd_end_of_data_restrictions = check_client_access static:HOLD"
postfix reload >/dev/null 2>&1

declare -A transport=([virtual]=virtual [pipe]=boxwarden-pipe [lmtp]=lmtp:unix:private/boxwarden
                      [dovecot]=lmtp:unix:private/dovecot-lmtp)
declare -A server=([virtual]=/usr/lib/postfix/sbin/virtual [lmtp]=/usr/sbin/boxwarden-deliver
                   [dovecot]=/usr/lib/dovecot/lmtp)
read -ra sides <<<"${SIDES:-virtual pipe lmtp dovecot}"

delivered() { find "$mailnames/$d" -path '*/Maildir/new/*' -type f | wc -l; }

# inject RCPTS: MESSAGES messages of 10 kB over one SMTP session, each to
# RCPTS mailboxes, round robin.
inject() {
  python3 - "$d" "$messages" "$mailboxes" "$1" <<'PY'
import smtplib, sys
domain, n, boxes, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
body = ("x" * 79 + "\n") * 128
with smtplib.SMTP("127.0.0.1", 25, local_hostname="bench.outside.test") as s:
    for i in range(n):
        to = [f"n{(i * per + k) % boxes}@{domain}" for k in range(per)]
        s.sendmail("sender@outside.test", to, f"From: sender@outside.test\nTo: {to[0]}\nSubject: {i}\n\n{body}")
PY
}

# peak_hwm EXE: the largest VmHWM (KiB) of the running processes of EXE.
peak_hwm() {
  local pid peak=0 kib
  for pid in $(pgrep -f . || true); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$1" ] || continue
    kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || continue
    [ -n "$kib" ] && [ "$kib" -gt "$peak" ] && peak=$kib
  done
  echo "$peak"
}

# one SIDE RCPTS: seconds from the release of the held messages to the
# empty queue; adds "SIDE KiB" (its servers' peak RSS) to the peaks file.
peaks=$(mktemp)
one() {
  local side=$1 rcpts=$2
  postconf -e "virtual_transport = ${transport[$side]}"
  postfix reload >/dev/null 2>&1
  find "$mailnames/$d" -path '*/Maildir/new/*' -type f -delete
  inject "$rcpts"
  [ "$(postqueue -j | grep -c '"queue_name": "hold"')" = "$messages" ] || { echo "not all held" >&2; exit 1; }
  local start end
  start=$(now)
  # Released mail waits in the deferred queue; the flush hands it to qmgr.
  postsuper -H ALL >/dev/null 2>&1
  postqueue -f
  while postqueue -j | grep -q .; do
    sleep 0.05
    grep -q 'status=\(deferred\|bounced\)' /var/log/postfix.log &&
      { echo "$side: $(grep 'status=\(deferred\|bounced\)' /var/log/postfix.log | tail -3)" >&2; exit 1; }
  done
  end=$(now)
  [ -z "${server[$side]:-}" ] || echo "$side $(peak_hwm "${server[$side]}")" >> "$peaks"
  local got
  got=$(delivered)
  [ "$got" = $((messages * rcpts)) ] || { echo "$side: $got of $((messages * rcpts)) copies in new/" >&2; exit 1; }
  elapsed "$start" "$end"
}

rate() { awk -v n="$messages" -v t="$1" 'BEGIN { printf "%.0f", n / t }'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for rcpts in 1 10; do
  declare -A times=()
  for _ in $(seq 1 "$runs"); do
    for side in "${sides[@]}"; do times[$side]+="$(one "$side" "$rcpts") "; done
  done
  printf '\n%d messages of 10 kB, %d recipient(s) each, to %d mailboxes; %d alternating runs per side\n' \
    "$messages" "$rcpts" "$mailboxes" "$runs"
  declare -A med=()
  for side in "${sides[@]}"; do
    # shellcheck disable=SC2086  # the runs, one word each
    med[$side]=$(median ${times[$side]})
    printf '%-8s %8s s (runs: %s) %6s messages/s\n' "$side" "${med[$side]}" "${times[$side]% }" "$(rate "${med[$side]}")"
  done
  [ -z "${SIDES:-}" ] || continue
  printf 'ratio lmtp / virtual (rates): %s (goal >= 0.8)\n' "$(ratio "${med[virtual]}" "${med[lmtp]}")"
  printf 'ratio lmtp / dovecot (rates): %s (goal >= 1.0)\n' "$(ratio "${med[dovecot]}" "${med[lmtp]}")"
  printf 'ratio pipe / virtual (rates): %s\n' "$(ratio "${med[virtual]}" "${med[pipe]}")"
  unset times med
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
# How often lmtp(8) reused a connection (conn_use=N: its Nth delivery).
echo "lmtp(8) deliveries by connection use: $(grep -o 'conn_use=[0-9]*' /var/log/postfix.log | sort | uniq -c | sort -rn | head -5 | tr -s ' \n' ' ')"
echo "lmtp(8) deliveries on a fresh connection: $(grep 'relay=.*private/' /var/log/postfix.log | grep -vc conn_use=)"

# Peak RSS of one pipe(8)-style delivery of a 10 kB message into a mailbox
# with a quota (largest of 5).
msg=$(mktemp)
python3 -c 'import sys; sys.stdout.write("Subject: rss\n\n" + ("x" * 79 + "\n") * 128)' > "$msg"
chmod 0644 "$msg"
for _ in 1 2 3 4 5; do
  echo "pipe $(peak_kib setpriv --reuid="$(id -u popuser)" --regid="$(id -g popuser)" --clear-groups \
        "$build/src/boxwarden-deliver" sender@outside.test "n0@$d" < "$msg" 2>/dev/null)" >> "$peaks"
done
rm -f "$msg"
printf '\npeak RSS per process (KiB; goal for boxwarden < 8192):\n'
for side in "${sides[@]}"; do
  printf '%-8s %6s\n' "$side" "$(awk -v s="$side" '$1 == s && $2 > m { m = $2 } END { print m + 0 }' "$peaks")"
done
rm -f "$peaks"
