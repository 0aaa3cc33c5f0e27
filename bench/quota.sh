#!/usr/bin/env bash
# shellcheck disable=SC2154  # build and bw are set by use_build (lib.sh)
# --get-mailbox-size and --set-mailbox-disk-quota (each a Maildir++ scan;
# the second also writes maildirsize) on a mailbox of 100,000 messages
# with ",S=" sizes in their names, against `du -sb` on the same Maildir,
# alternating RUNS times (default 7) in the sandbox. Prints medians and
# ratios. The messages are sparse files, so the tree costs no memory.
#
#   bench/quota.sh BUILD_DIR [MESSAGES]    (needs root; builds nothing)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
in_sandbox "$0" "$@"
# shellcheck source=bench/world.sh disable=SC2154  # tavro, mailnames, authdb come from world.sh
. "$here/world.sh"

use_build quota.sh "quota.sh BUILD_DIR [MESSAGES]" "${1:-}"
messages=${2:-100000}
runs=${RUNS:-7}
d=quota.test

world_start "$build"
trap world_stop EXIT
world_domain "$d" 1 1 0
maildir=$mailnames/$d/n0/Maildir
mkdir -p "$maildir/.Sent/tmp" "$maildir/.Sent/new" "$maildir/.Sent/cur"
# Names as deliverquota gives them: 60% in cur, 10% in new, 30% in a folder.
python3 - "$maildir" "$messages" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(42)
for i in range(n):
    r = i % 10
    folder, flags = ("cur", ":2,S") if r < 6 else ("new", "") if r < 7 else (".Sent/cur", ":2,S")
    size = rng.randint(500, 200000)
    with open(f"{root}/{folder}/1700000000.M{i}P1234.mail.example,S={size}{flags}", "wb") as f:
        f.truncate(size)
PY
chown -R popuser:popuser "$mailnames/$d/n0"

g=(); c=(); q=(); u=()
for i in $(seq "$runs"); do
  # Once without maildirsize (the whole Maildir is scanned), once with the
  # file the previous run wrote (read, and checked against the folders).
  rm -f "$maildir/maildirsize"
  start=$(now); size=$("$bw" --get-mailbox-size --domain-name=$d --mailname=n0); end=$(now)
  c+=("$(elapsed "$start" "$end")")
  start=$(now); du -sb "$maildir" >/dev/null; end=$(now)
  u+=("$(elapsed "$start" "$end")")
  start=$(now); "$bw" --get-mailbox-size --domain-name=$d --mailname=n0 >/dev/null; end=$(now)
  g+=("$(elapsed "$start" "$end")")
  start=$(now); du -sb "$maildir" >/dev/null; end=$(now)
  u+=("$(elapsed "$start" "$end")")
  start=$(now); "$bw" --set-mailbox-disk-quota --domain-name=$d --mailname=n0 --disk-quota=$((100000 + i)) >/dev/null; end=$(now)
  q+=("$(elapsed "$start" "$end")")
done
mg=$(median "${g[@]}"); mc=$(median "${c[@]}"); mq=$(median "${q[@]}"); mu=$(median "${u[@]}")
printf 'mailbox of %d messages, size %s bytes\n' "$messages" "$size"
printf '%-40s %10s %10s %7s\n' command "seconds" "du -sb s" ratio
printf '%-40s %10s %10s %7s\n' "--get-mailbox-size, no maildirsize" "$mc" "$mu" "$(ratio "$mc" "$mu")"
printf '%-40s %10s %10s %7s\n' "--get-mailbox-size, with maildirsize" "$mg" "$mu" "$(ratio "$mg" "$mu")"
printf '%-40s %10s %10s %7s\n' --set-mailbox-disk-quota "$mq" "$mu" "$(ratio "$mq" "$mu")"
echo "target: ratio <= 0.25"
