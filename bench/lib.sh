# shellcheck shell=bash
# Shared by the bench scripts (sourced): timing, medians and the sandbox
# set-up they have in common. Every bench alternates its two sides and
# reports medians, since the machine it runs on may be busy with other work.

# in_sandbox SCRIPT ARGS...: outside the sandbox, runs the script again
# inside it (scripts/sandbox.sh) and does not return; inside, returns.
in_sandbox() {
  [ "${BOXWARDEN_IN_SANDBOX:-}" = "1" ] && return
  local script
  script=$(readlink -f "$1")
  shift
  exec "$(dirname "$script")/../scripts/sandbox.sh" "$script" "$@"
}

now() { date +%s.%N; }

# elapsed START END: seconds between two `now` readings, to the millisecond.
elapsed() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.4f", e - s }'; }

# median VALUES...: the median of the numbers given.
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) printf "%.4f", v[(NR + 1) / 2]; else printf "%.4f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# ratio A B: A / B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# peak_kib COMMAND...: runs the command with its output on standard error
# and prints the peak resident set of the command (and its children
# waited for) in KiB, from GNU time.
peak_kib() {
  local f rc=0
  f=$(mktemp)
  /usr/bin/time -f %M -o "$f" "$@" >&2 || rc=$?
  tail -1 "$f"
  rm -f "$f"
  return "$rc"
}

# use_build SCRIPT USAGE DIR: sets build (DIR made absolute) and bw, the
# boxwarden binary built there; stops with the usage line when DIR is not
# given and with a hint when boxwarden is not built.
use_build() {
  [ -n "$3" ] || { echo "usage: $2" >&2; exit 1; }
  build=$(cd "$3" && pwd)
  bw=$build/src/boxwarden
  [ -x "$bw" ] || { echo "$1: build boxwarden first" >&2; exit 1; }
}
