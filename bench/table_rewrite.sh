#!/usr/bin/env bash
# Whole-table rewrite: boxwarden's filterRecords against the same rewrite
# done in a shell (postmap -s | awk > source; postmap source; mv), on tables
# of 10k, 100k and 1M records, side by side in one run inside the sandbox.
# Prints each side's best wall time of several runs, the ratio, and the peak
# RSS of the boxwarden side.
#
#   bench/table_rewrite.sh BUILD_DIR [SIZES...]    (needs root; builds nothing)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [ "${BOXWARDEN_IN_SANDBOX:-}" != "1" ]; then
  exec "$here/../scripts/sandbox.sh" "$(readlink -f "$0")" "$@"
fi

build=${1:?usage: table_rewrite.sh BUILD_DIR [SIZES...]}
shift
bench="$build/bench/table_rewrite_bench"
[ -x "$bench" ] || { echo "table_rewrite.sh: build the target table_rewrite_bench first" >&2; exit 1; }
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10000 100000 1000000)
runs=${RUNS:-3}

dir=/var/spool/postfix/tavro
path=$dir/bench
table=hash:$path

now() { date +%s.%N; }

shell_rewrite() {
  local tmp
  tmp=$(mktemp "$path.shell.XXXXXX")
  postmap -s "$table" | awk '$1 !~ /(^|@)absent\.test$/ { print $1, $2 }' > "$tmp"
  postmap "hash:$tmp"
  mv "$tmp.db" "$path.db"
  rm -f "$tmp"
}

printf '%-9s %12s %12s %7s %14s\n' records "boxwarden s" "shell s" ratio "peak RSS KiB"
for n in "${sizes[@]}"; do
  awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "user%d@domain%d.test target%d@elsewhere.test\n", i, i % 1000, i }' > "$path"
  postmap "$table"
  rm -f "$path"
  best_bw=; best_sh=; peak=0
  for _ in $(seq "$runs"); do
    # Alternate the two sides so neither always runs on a warmer cache.
    # Timed from outside, as the shell side is, so process start counts too.
    start=$(now); out=$("$bench" "$table"); end=$(now)
    rss=${out#* }
    [ "$rss" -gt "$peak" ] && peak=$rss
    t=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
    if [ -z "$best_bw" ] || awk -v a="$t" -v b="$best_bw" 'BEGIN { exit !(a < b) }'; then best_bw=$t; fi
    start=$(now); shell_rewrite; end=$(now)
    t=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
    if [ -z "$best_sh" ] || awk -v a="$t" -v b="$best_sh" 'BEGIN { exit !(a < b) }'; then best_sh=$t; fi
  done
  [ "$(postmap -s "$table" | wc -l)" = "$n" ] || { echo "table_rewrite.sh: records lost at $n" >&2; exit 1; }
  ratio=$(awk -v a="$best_bw" -v b="$best_sh" 'BEGIN { printf "%.2f", a / b }')
  printf '%-9s %12s %12s %7s %14s\n' "$n" "$best_bw" "$best_sh" "$ratio" "$peak"
  rm -f "$path.db"
done
echo "targets: ratio <= 1.20, peak RSS < 16384 KiB at every size"
