#!/usr/bin/env bash
# Whole-table rewrite: boxwarden's filterRecords against the same rewrite
# done in a shell (postmap -s | awk > source; postmap source; mv), both
# removing one domain's records (one in a thousand), on tables of 10k, 100k
# and 1M records by default, side by side in one run inside the sandbox.
# Every run starts from the same table. Prints each side's median wall time,
# the ratio, and the peak RSS of the boxwarden side.
#
#   bench/table_rewrite.sh BUILD_DIR [SIZES...]    (needs root; builds nothing)
#   RUNS=N sets the runs per side (default 5).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
in_sandbox "$0" "$@"

build=${1:?usage: table_rewrite.sh BUILD_DIR [SIZES...]}
shift
bench="$build/bench/table_rewrite_bench"
[ -x "$bench" ] || { echo "table_rewrite.sh: build the target table_rewrite_bench first" >&2; exit 1; }
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10000 100000 1000000)
runs=${RUNS:-5}

dir=/var/spool/postfix/tavro
mkdir -p "$dir"
path=$dir/bench
table=hash:$path

shell_rewrite() {
  local tmp
  tmp=$(mktemp "$path.shell.XXXXXX")
  postmap -s "$table" | awk '$1 !~ /(^|@)domain0\.test$/ { print $1, $2 }' > "$tmp"
  postmap "hash:$tmp"
  mv "$tmp.db" "$path.db"
  rm -f "$tmp"
}

printf '%-9s %12s %12s %7s %14s\n' records "boxwarden s" "shell s" ratio "peak RSS KiB"
for n in "${sizes[@]}"; do
  awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "user%d@domain%d.test target%d@elsewhere.test\n", i, i % 1000, i }' > "$path"
  postmap "$table"
  rm -f "$path"
  mv "$path.db" "$dir/pristine.db"
  bw=(); sh=(); peak=0
  for _ in $(seq "$runs"); do
    # Alternate the two sides so neither always runs on a warmer cache.
    # Timed from outside, as the shell side is, so process start counts too.
    cp "$dir/pristine.db" "$path.db"
    start=$(now); out=$("$bench" "$table"); end=$(now)
    rss=${out#* }
    [ "$rss" -gt "$peak" ] && peak=$rss
    bw+=("$(elapsed "$start" "$end")")
    cp "$dir/pristine.db" "$path.db"
    start=$(now); shell_rewrite; end=$(now)
    sh+=("$(elapsed "$start" "$end")")
  done
  [ "$(postmap -s "$table" | wc -l)" = "$((n - n / 1000))" ] || { echo "table_rewrite.sh: wrong record count at $n" >&2; exit 1; }
  mb=$(median "${bw[@]}"); ms=$(median "${sh[@]}")
  printf '%-9s %12s %12s %7s %14s\n' "$n" "$mb" "$ms" "$(ratio "$mb" "$ms")" "$peak"
  rm -f "$path.db" "$dir/pristine.db"
done
echo "targets: ratio <= 1.20, peak RSS < 16384 KiB at every size"
