#!/usr/bin/env bash
# shellcheck disable=SC2154  # build and bw are set by use_build (lib.sh)
# How the domain-wide commands grow: --add-domain-alias, --rename-mailname
# and --remove-domain (in that order) on a domain of 1,000, 10,000 and
# 100,000 mail names by default, whose virtual and vmailbox tables also hold
# nine records of other domains for each of its own (a virtual table of up
# to 1,000,000 records). Each size gets a fresh mail system built in bulk
# (bench/world.sh). Prints wall time, processor time (user and system, of
# boxwarden and the children it waited for) and peak RSS (GNU time: the
# command's and, when larger, a child's such as postmap) and writes the figures to
# SCALE_OUT (default BUILD_DIR/bench/scale.dat) for bench/plot.sh.
#
#   bench/scale.sh BUILD_DIR [SIZES...]    (needs root; builds nothing)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [ "${BOXWARDEN_IN_SANDBOX:-}" != "1" ]; then
  # The sandbox cannot write outside its private paths: the figures come
  # back on standard output as "data:" lines.
  out=${SCALE_OUT:-$(cd "${1:?usage: scale.sh BUILD_DIR [SIZES...]}" && pwd)/bench/scale.dat}
  mkdir -p "$(dirname "$out")"
  tmp=$(mktemp)
  "$here/../scripts/sandbox.sh" "$(readlink -f "$0")" "$@" | tee "$tmp" | grep -v '^data:' || { rm -f "$tmp"; exit 1; }
  { printf '# mailnames command seconds peak_kib cpu_seconds\n'; sed -n 's/^data: //p' "$tmp"; } > "$out"
  rm -f "$tmp"
  echo "figures written to $out"
  exit 0
fi
. "$here/lib.sh"
# shellcheck source=bench/world.sh disable=SC2154  # tavro, mailnames, authdb come from world.sh
. "$here/world.sh"

use_build scale.sh "scale.sh BUILD_DIR [SIZES...]" "${1:-}"
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000 100000)
d=big.test

world_start "$build"
trap world_stop EXIT
printf '%-10s %-20s %10s %10s %14s\n' "mail names" command seconds "cpu s" "peak RSS KiB"
# timed NAME ARGS...: one boxwarden run, its time and peak RSS.
timed() {
  local name=$1 f
  shift
  f=$(mktemp)
  /usr/bin/time -f '%e %M %U %S' -o "$f" "$bw" "$@" >/dev/null || { echo "scale.sh: $name failed" >&2; cat "$f" >&2; exit 1; }
  read -r secs kib user sys < <(tail -1 "$f")
  rm -f "$f"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  printf '%-10s %-20s %10s %10s %14s\n' "$n" "$name" "$secs" "$cpu" "$kib"
  printf 'data: %s %s %s %s %s\n' "$n" "$name" "$secs" "$kib" "$cpu"
}
for n in "${sizes[@]}"; do
  # A fresh world per size: tables, homes, panel and credentials rows.
  rm -rf "${mailnames:?}/$d" "$mailnames/al.test"
  echo "DELETE FROM mail; DELETE FROM domains; DELETE FROM domainaliases;" | panel_sql
  sqlite3 "$authdb" "DELETE FROM users; DELETE FROM domains;"
  world_domain "$d" 1 "$n" $((9 * n))
  echo "INSERT INTO domainaliases (name, dom_id) VALUES ('al.test', 1);" | panel_sql
  timed --add-domain-alias --add-domain-alias --domain-name=$d --domain-alias-name=al.test --set-reject
  timed --rename-mailname --rename-mailname --domain-name=$d --old-mailname=n0 --new-mailname=r0
  timed --remove-domain --remove-domain --domain-name=$d
  [ "$(postmap -s "hash:$tavro/virtual" | grep -c "@$d" || true)" = 0 ] || { echo "scale.sh: records of $d left" >&2; exit 1; }
done
echo "targets: time linear in the mail names, peak RSS < 32768 KiB"
