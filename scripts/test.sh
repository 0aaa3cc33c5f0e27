#!/usr/bin/env bash
# Installs what is missing, builds boxwarden twice (plain with gcc, and with
# clang, AddressSanitizer + UndefinedBehaviorSanitizer and the fuzz targets)
# and runs every test of both builds through ctest, each test inside the
# sandbox; the sanitizer build's tests include a short run of every fuzz
# target (scripts/fuzz.sh does the long runs).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
for variant in build build-asan; do
  flags=(-DBOXWARDEN_SANITIZE=OFF)
  [ "$variant" = build-asan ] &&
    flags=(-DBOXWARDEN_SANITIZE=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14)
  cmake -S . -B "$variant" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "$variant" -j "$jobs"
  echo "== tests ($variant) =="
  (cd "$variant" && ctest --output-on-failure --timeout 600 -j "$jobs") || status=1
done
exit $status
