#!/usr/bin/env bash
# shellcheck disable=SC2154  # build and bw are set by use_build (lib.sh)
# Local delivery through boxwarden-deliver (Postfix's pipe(8), one run per
# message, .qmail with the deliverquota line, Maildir++ quota checked and
# added to) against Postfix's own virtual(8) into the same Maildirs:
# MESSAGES messages of 10 kB (default 1,000) through SMTP to one domain of
# 100 mailboxes, alternating the two transports RUNS times (default 3) in the
# sandbox. The messages are taken while held, then released at once, so only
# delivery is timed: from the release to the last message in new/. A third
# side, pipe(8) running /bin/true the same way, is the floor of any pipe(8)
# transport (one process per message). Prints messages per second, the
# ratios, and the peak RSS of boxwarden-deliver.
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

world_start "$build"
trap world_stop EXIT
world_domain "$d" 1 "$mailboxes" 0
for i in $(seq 0 $((mailboxes - 1))); do
  printf '| true\n| /usr/bin/deliverquota ./Maildir\n' > "$mailnames/$d/n$i/.qmail"
  chown popuser: "$mailnames/$d/n$i/.qmail"; chmod 0600 "$mailnames/$d/n$i/.qmail"
  "$bw" --set-mailbox-disk-quota --domain-name="$d" --mailname="n$i" --disk-quota=1000000000 >/dev/null
done
# A production Postfix's process reuse (the test set-up makes every process
# short-lived), and every message from SMTP held until released.
postconf -e max_use=100 ipc_idle=5s "smtpd_end_of_data_restrictions = check_client_access static:HOLD"
postconf -Me "floor/unix=floor unix - n n - - pipe user=popuser argv=/bin/true"
postconf -e floor_destination_recipient_limit=1
postfix reload >/dev/null 2>&1

delivered() { find "$mailnames/$d" -path '*/Maildir/new/*' -type f | wc -l; }

# inject: MESSAGES messages of 10 kB over one SMTP session, round robin over the mailboxes.
inject() {
  python3 - "$d" "$messages" "$mailboxes" <<'PY'
import smtplib, sys
domain, n, boxes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
body = ("x" * 79 + "\n") * 128
with smtplib.SMTP("127.0.0.1", 25, local_hostname="bench.outside.test") as s:
    for i in range(n):
        to = f"n{i % boxes}@{domain}"
        s.sendmail("sender@outside.test", [to], f"From: sender@outside.test\nTo: {to}\nSubject: {i}\n\n{body}")
PY
}

# done TRANSPORT: whether every message is delivered (the floor delivers
# nowhere: there, whether the queue is empty).
done_all() {
  if [ "$1" = floor ]; then ! postqueue -p | grep -q Request; else [ "$(delivered)" -ge "$messages" ]; fi
}

# one TRANSPORT: seconds from the release of the held messages to the last delivery.
one() {
  postconf -e "virtual_transport = $1"
  postfix reload >/dev/null 2>&1
  find "$mailnames/$d" -path '*/Maildir/new/*' -type f -delete
  inject
  [ "$(postqueue -j | grep -c '"queue_name": "hold"')" = "$messages" ] || { echo "not all held" >&2; exit 1; }
  local start end
  start=$(now)
  # Released mail waits in the deferred queue; the flush hands it to qmgr.
  postsuper -H ALL >/dev/null 2>&1
  postqueue -f
  until done_all "$1"; do
    sleep 0.05
    grep -q 'status=deferred' /var/log/postfix.log &&
      { echo "deferred: $(grep status=deferred /var/log/postfix.log | tail -3)" >&2; exit 1; }
  done
  end=$(now)
  elapsed "$start" "$end"
}

deliver_times=() virtual_times=() floor_times=()
for _ in $(seq 1 "$runs"); do
  deliver_times+=("$(one boxwarden)")
  virtual_times+=("$(one virtual)")
  floor_times+=("$(one floor)")
done
t_deliver=$(median "${deliver_times[@]}")
t_virtual=$(median "${virtual_times[@]}")
t_floor=$(median "${floor_times[@]}")
rate() { awk -v n="$messages" -v t="$1" 'BEGIN { printf "%.0f", n / t }'; }
printf 'messages: %d of 10 kB to %d mailboxes, %d alternating runs per side\n' "$messages" "$mailboxes" "$runs"
printf 'boxwarden-deliver: %s s (runs: %s), %s messages/s\n' "$t_deliver" "${deliver_times[*]}" "$(rate "$t_deliver")"
printf 'virtual(8):        %s s (runs: %s), %s messages/s\n' "$t_virtual" "${virtual_times[*]}" "$(rate "$t_virtual")"
printf 'pipe(8) + /bin/true: %s s (runs: %s), %s messages/s\n' "$t_floor" "${floor_times[*]}" "$(rate "$t_floor")"
printf 'ratio (boxwarden-deliver rate / virtual rate): %s (goal >= 0.5)\n' "$(ratio "$t_virtual" "$t_deliver")"
printf 'ratio (pipe(8) + /bin/true rate / virtual rate): %s\n' "$(ratio "$t_virtual" "$t_floor")"
printf 'ratio (boxwarden-deliver rate / pipe(8) + /bin/true rate): %s\n' "$(ratio "$t_floor" "$t_deliver")"

# Peak RSS of one delivery of a 10 kB message into a mailbox with a quota,
# run as pipe(8) runs it.
msg=$(mktemp)
python3 -c 'import sys; sys.stdout.write("Subject: rss\n\n" + ("x" * 79 + "\n") * 128)' > "$msg"
chmod 0644 "$msg"
peak=0
for _ in 1 2 3 4 5; do
  kib=$(peak_kib setpriv --reuid="$(id -u popuser)" --regid="$(id -g popuser)" --clear-groups \
        "$build/src/boxwarden-deliver" sender@outside.test "n0@$d" < "$msg" 2>/dev/null)
  [ "$kib" -gt "$peak" ] && peak=$kib
done
rm -f "$msg"
printf 'boxwarden-deliver peak RSS: %d KiB (goal < 8192)\n' "$peak"
