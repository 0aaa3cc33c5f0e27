#!/usr/bin/env bash
# Runs fuzz targets of the clang sanitizer build (fuzz/) on their seed corpora,
# each inside the sandbox, and fails when one finds a crash, a leak or a
# timeout. The test command runs every target for 20 seconds through ctest;
# a long run keeps the log, the final statistics and any finding.
#
#   scripts/fuzz.sh [--seconds N] [--out DIR] BUILD_DIR [TARGET...]
#
# BUILD_DIR is a build configured with clang and -DBOXWARDEN_SANITIZE=ON
# (scripts/test.sh makes build-asan so). Without TARGET every target runs, one
# after the other. With --out, DIR/<target>.log gets libFuzzer's output and
# DIR/<target>/ the inputs that crashed, leaked or timed out, ready to copy
# into fuzz/corpus/<target>/. New inputs the run finds stay in the sandbox:
# the seed corpora change only by hand.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

seconds=600
out=
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: scripts/fuzz.sh [--seconds N] [--out DIR] BUILD_DIR [TARGET...]" >&2; exit 2; }
build=$(cd "$1" && pwd); shift
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/fuzz/*_fuzz.cc; do t=$(basename "$f" _fuzz.cc); targets+=("$t"); done
fi

# Leaks are findings too; an abort lets libFuzzer save the input.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Stack traces with names and lines (llvm-14 ships the symbolizer).
sym=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$sym" ] && export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$sym}

status=0
for t in "${targets[@]}"; do
  bin="$build/fuzz/${t}_fuzz"
  [ -x "$bin" ] || { echo "fuzz.sh: $bin not built (clang with BOXWARDEN_SANITIZE=ON)" >&2; exit 2; }
  dict=()
  [ -f "$root/fuzz/dict/$t.dict" ] && dict=("-dict=$root/fuzz/dict/$t.dict")
  # Inside the sandbox: new inputs go to a private directory before the seed
  # corpus (libFuzzer writes into the first one), findings to a second, and
  # the findings leave the sandbox as a tar stream on standard output.
  run=(bash -c '
    set -u
    work=$(mktemp -d /tmp/fuzz-XXXXXX)
    mkdir "$work/new" "$work/found"
    bin=$1; seconds=$2; corpus=$3; shift 3
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
      -print_final_stats=1 -artifact_prefix="$work/found/" "$@" "$work/new" "$corpus" >&2
    rc=$?
    tar -C "$work/found" -cf - .
    exit $rc' fuzz "$bin" "$seconds" "$root/fuzz/corpus/$t" "${dict[@]+"${dict[@]}"}")
  echo "== fuzz $t (${seconds}s) ==" >&2
  rc=0
  if [ -n "$out" ]; then
    mkdir -p "$out/$t"
    nice -n 10 bash "$root/scripts/sandbox.sh" "${run[@]}" 2> "$out/$t.log" | tar -C "$out/$t" -xf - || rc=$?
    grep -E '^(#[0-9]+[[:space:]]+DONE|Done [0-9]+ runs|stat::|==[0-9]+==ERROR|SUMMARY)' "$out/$t.log" >&2 || true
  else
    bash "$root/scripts/sandbox.sh" "${run[@]}" > /dev/null || rc=$?
  fi
  if [ $rc -ne 0 ]; then
    echo "fuzz.sh: $t failed (status $rc)" >&2
    status=1
  fi
done
exit $status
