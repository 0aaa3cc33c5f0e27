#!/usr/bin/env bash
# shellcheck disable=SC2154  # build and bw are set by use_build (lib.sh)
# Whether one small domain's everyday commands cost the same on a server
# with many addresses as on an empty one: each command on a domain of 10
# mail names beside 0, 100,000 and 1,000,000 filler records of other domains
# in virtual and vmailbox (bench/world.sh), RUNS times (default 3) each,
# median wall time per command and size side by side with the ratio to the
# empty server, and the peak resident set of any run of the command. Before
# the commands, the one-time build of the tables' index (the first filtering
# command after the world is laid) is timed against one whole-table rewrite
# of virtual (its dump and postmap), RUNS times each, alternating.
#
#   bench/table_scale.sh BUILD_DIR [SIZE...]    (needs root; builds nothing)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
in_sandbox "$0" "$@"
. "$here/world.sh"

use_build table_scale.sh "table_scale.sh BUILD_DIR [SIZE...]" "${1:-}"
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(0 100000 1000000)
runs=${RUNS:-3}
d=bench.test
export KVO_PASSWORD=bench-password

# The commands of one round, in an order in which each finds what it needs;
# run i uses names of its own.
round() {
  local i=$1
  cat <<ROUND
add-domain --add-domain --domain-name=nd$i.test
turn-off-domain --turn-off-domain --domain-name=nd$i.test
turn-on-domain --turn-on-domain --domain-name=nd$i.test
add-mailname --add-mailname --domain-name=$d --mailname=new$i
add-mailbox --add-mailbox --domain-name=$d --mailname=new$i
set-password --set-password --domain-name=$d --mailname=new$i
add-alias --add-alias --domain-name=$d --mailname=new$i --alias=al$i
remove-alias --remove-alias --domain-name=$d --mailname=new$i --alias=al$i
add-redirect --add-redirect --domain-name=$d --mailname=new$i --redirect-email=away$i@elsewhere.test
remove-redirect --remove-redirect --domain-name=$d --mailname=new$i --redirect-email=away$i@elsewhere.test
add-domain-alias --add-domain-alias --domain-name=$d --domain-alias-name=da$i.test --set-reject
rename-mailname --rename-mailname --domain-name=$d --old-mailname=new$i --new-mailname=ren$i
rename-domain-alias --rename-domain-alias --domain-name=$d --old-domain-alias-name=da$i.test --new-domain-alias-name=db$i.test --set-reject
set-catchall --set-catchall --domain-name=$d --email=n1@$d
set-reject --set-reject --domain-name=$d
del-domain-alias --del-domain-alias --domain-name=$d --domain-alias-name=db$i.test
remove-mailname --remove-mailname --domain-name=$d --mailname=ren$i
remove-domain --remove-domain --domain-name=nd$i.test
ROUND
}

world_start "$build"
trap world_stop EXIT
declare -A med peak
for size in "${sizes[@]}"; do
  panel_sql <<< "DELETE FROM mail_aliases; DELETE FROM mail; DELETE FROM domainaliases; DELETE FROM domains;" >/dev/null 2>&1 || true
  rm -rf "${mailnames:?}"/*
  sqlite3 "$authdb" "DELETE FROM users; DELETE FROM domains;" 2>/dev/null || true
  rm -f "$tavro"/*.index "$tavro"/*.index-*
  world_domain "$d" 1 10 "$size"

  # One whole-table rewrite of virtual, as the rewrite makes it, against
  # the first filtering command, which builds the index of virtual; RUNS
  # times each, alternating, the index removed before each build.
  rewrites=(); builds=(); build_kib=0
  for _ in $(seq "$runs"); do
    start=$(now)
    postmap -s "hash:$tavro/virtual" > "$tavro/virtual.rewrite.bench"
    postmap "hash:$tavro/virtual.rewrite.bench"
    end=$(now)
    rewrites+=("$(elapsed "$start" "$end")")
    rm -f "$tavro/virtual.rewrite.bench" "$tavro/virtual.rewrite.bench.db" "$tavro/virtual.index"
    start=$(now)
    kib=$(peak_kib "$bw" --del-domain-alias --domain-name=$d --domain-alias-name=none.test 2>/dev/null)
    end=$(now)
    builds+=("$(elapsed "$start" "$end")")
    [ "$kib" -gt "$build_kib" ] && build_kib=$kib
  done
  build_med=$(median "${builds[@]}"); rewrite_med=$(median "${rewrites[@]}")
  printf 'size %s: index build with its command %ss (peak %s KiB), one rewrite of virtual %ss, ratio %s (runs: %s / %s)\n' \
    "$size" "$build_med" "$build_kib" "$rewrite_med" "$(ratio "$build_med" "$rewrite_med")" "${builds[*]}" "${rewrites[*]}"

  declare -A times=()
  for i in $(seq 0 $((runs - 1))); do
    while read -r name args; do
      read -ra a <<< "$args"
      start=$(now)
      kib=$(peak_kib "$bw" "${a[@]}" 2>/dev/null) || echo "size $size run $i: --$name failed" >&2
      end=$(now)
      times[$name]+="$(elapsed "$start" "$end") "
      [ "${kib:-0}" -gt "${peak[$name]:-0}" ] && peak[$name]=$kib
    done < <(round "$i")
  done
  for name in "${!times[@]}"; do
    read -ra t <<< "${times[$name]}"
    med[$name,$size]=$(median "${t[@]}")
  done
done

printf '\n%-20s' command
for size in "${sizes[@]}"; do printf ' %10s' "$size"; done
for size in "${sizes[@]:1}"; do printf ' %10s' "x$size"; done
printf ' %9s\n' "peak KiB"
while read -r name _; do
  printf '%-20s' "--$name"
  for size in "${sizes[@]}"; do printf ' %10s' "${med[$name,$size]}"; done
  for size in "${sizes[@]:1}"; do printf ' %10s' "$(ratio "${med[$name,$size]}" "${med[$name,${sizes[0]}]}")"; done
  printf ' %9s\n' "${peak[$name]}"
done < <(round 0)
echo "goals: every ratio <= 1.5, peak below 32768 KiB"
