#!/usr/bin/env bash
# shellcheck disable=SC2154  # build and bw are set by use_build (lib.sh)
# What boxwarden adds to each command's unavoidable work: every command run
# against bench/commands_shell.sh, which makes the same postmap and postconf
# runs, SQL statements and file operations, alternating the two sides RUNS
# times (default 7) on one mail system in the sandbox (a domain of 2 * RUNS + 2 mail
# names beside 10,000 records of other domains, the panel database, a real
# Postfix). Prints each side's median wall time, timed from outside so
# process start counts on both sides, and the ratio.
#
#   bench/commands.sh BUILD_DIR [COMMAND...]    (needs root; builds nothing)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
in_sandbox "$0" "$@"
. "$here/world.sh"

use_build commands.sh "commands.sh BUILD_DIR [COMMAND...]" "${1:-}"
shift
commands=("$@")
[ ${#commands[@]} -gt 0 ] || commands=(add-domain add-mailname add-mailbox rename-mailname add-domain-alias
  set-catchall add-whitelist status-service)
runs=${RUNS:-7}
shell=(bash "$here/commands_shell.sh")
d=bench.test

world_start "$build"
trap world_stop EXIT
world_domain "$d" 1 $((2 * runs + 2)) 10000

# args COMMAND SIDE RUN: the boxwarden options, or the shell side's
# arguments, for one run; every run gets names of its own where the
# command creates something.
args() {
  local c=$1 side=$2 i=$3 k
  k=$((2 * i + (side == 1)))  # distinct per side and run
  case "$c" in
    add-domain)       ((side)) && echo "nd$k.test" || echo "--add-domain --domain-name=nd$k.test" ;;
    add-mailname)     ((side)) && echo "$d new$k" || echo "--add-mailname --domain-name=$d --mailname=new$k" ;;
    add-mailbox)      ((side)) && echo "$d n$k" || echo "--add-mailbox --domain-name=$d --mailname=n$k" ;;
    rename-mailname)  ((side)) && echo "$d n$k r$k" || echo "--rename-mailname --domain-name=$d --old-mailname=n$k --new-mailname=r$k" ;;
    add-domain-alias) ((side)) && echo "$d al$k.test" || echo "--add-domain-alias --domain-name=$d --domain-alias-name=al$k.test --set-reject" ;;
    set-catchall)     ((side)) && echo "$d n1@$d" || echo "--set-catchall --domain-name=$d --email=n1@$d" ;;
    add-whitelist)    ((side)) && echo "10.$k.0.0/24" || echo "--add-whitelist --ip-address=10.$k.0.0 --netmask=24" ;;
    status-service)   ((side)) && echo "" || echo "--status-service --mail-component=mta" ;;
  esac
}

printf '%-18s %12s %12s %7s\n' command "boxwarden s" "shell s" ratio
for c in "${commands[@]}"; do
  b=(); s=()
  for i in $(seq 0 $((runs - 1))); do
    # Only --add-mailbox is given a password; --rename-mailname runs without.
    if [ "$c" = add-mailbox ]; then export KVO_PASSWORD=bench-password; else unset KVO_PASSWORD; fi
    read -ra a <<< "$(args "$c" 0 "$i")"
    start=$(now); "$bw" "${a[@]}" >/dev/null; end=$(now)
    b+=("$(elapsed "$start" "$end")")
    [ "$c" = add-mailbox ] && export KVO_PASSWORD=bench-password
    read -ra a <<< "$(args "$c" 1 "$i")"
    start=$(now); "${shell[@]}" "$c" "${a[@]}" >/dev/null; end=$(now)
    s+=("$(elapsed "$start" "$end")")
    # A reload leaves Postfix briefly without qmgr; let it settle for the next pair.
    [ "$c" = add-whitelist ] && sleep 0.5
  done
  mb=$(median "${b[@]}"); ms=$(median "${s[@]}")
  printf '%-18s %12s %12s %7s\n' "--$c" "$mb" "$ms" "$(ratio "$mb" "$ms")"
done
echo "target: ratio <= 1.10 for every command"
