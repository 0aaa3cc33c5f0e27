#!/usr/bin/env bash
# The full crash sweep: every writing command killed with SIGKILL at each of
# its own system calls (strace's fault injection on the built binary), then
# run again, in the sandbox; a table of kill points tried, kills that left
# something unreadable and reruns that did not converge, per command and in
# total. The test command runs the ten most used commands at every fifth
# point (ctest's crash.* tests); this runs them all.
#
#   scripts/crash-sweep.sh [--step N] [--log FILE] BUILD_DIR [COMMAND...]
#
# BUILD_DIR is a plain build (the sanitizer runtime's own calls would be the
# kill points). COMMAND names a case as the test names it (add_domain,
# rename_mailname, ...); without one every writing command is swept. --step
# N takes every N-th point (default 1: all of them). The full sweep takes
# about an hour on a 2-core machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

step=1
log=
while [ $# -gt 0 ]; do
  case "$1" in
    --step) step=$2; shift 2 ;;
    --log) log=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: scripts/crash-sweep.sh [--step N] [--log FILE] BUILD_DIR [COMMAND...]" >&2; exit 2; }
build=$(cd "$1" && pwd); shift
binary=$build/tests/bw_crash_tests
[ -x "$binary" ] || { echo "crash-sweep.sh: $binary is missing (a plain build makes it)" >&2; exit 2; }
command -v strace >/dev/null || { echo "crash-sweep.sh: strace is not installed" >&2; exit 2; }

filter='*'
if [ $# -gt 0 ]; then
  filter=$(printf '*/%s:' "$@")
  filter=${filter%:}
fi
[ -n "$log" ] || log=$(mktemp /tmp/crash-sweep.XXXXXX.log)

status=0
BOXWARDEN_CRASH_SWEEP=all BOXWARDEN_CRASH_STEP=$step \
  "$root/scripts/sandbox.sh" "$binary" --gtest_filter="$filter" >"$log" 2>&1 || status=$?

# "crash sweep --cmd: C system calls, P kill points (every S), N not reached,
#  U unreadable, D did not converge, T left temporary files; ..."
awk '
  /^crash sweep / {
    cmd = $3; sub(":", "", cmd)
    n = split($0, f, /[ ,;]+/)
    for (i = 1; i <= n; i++) {
      if (f[i+1] == "system") calls = f[i]
      if (f[i+1] == "kill") points = f[i]
      if (f[i+1] == "unreadable") unreadable = f[i]
      if (f[i+1] == "did") diverged = f[i]
      if (f[i+1] == "left") temporaries = f[i]
    }
    printf "%-30s %8s %8s %10s %10s %10s\n", cmd, calls, points, unreadable, diverged, temporaries
    tc += calls; tp += points; tu += unreadable; td += diverged; tt += temporaries; rows++
  }
  BEGIN { printf "%-30s %8s %8s %10s %10s %10s\n", "command", "calls", "points", "unreadable", "diverged", "temporary" }
  END { printf "%-30s %8d %8d %10d %10d %10d\n", "total (" rows " commands)", tc, tp, tu, td, tt }
' "$log"
echo "log: $log"
exit "$status"
