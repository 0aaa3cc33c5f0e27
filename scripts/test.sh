#!/usr/bin/env bash
# Installs what is missing, builds boxwarden twice (plain, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test of both
# builds through ctest, each test inside the sandbox.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
for variant in build build-asan; do
  sanitize=OFF; [ "$variant" = build-asan ] && sanitize=ON
  cmake -S . -B "$variant" -G Ninja -DBOXWARDEN_SANITIZE=$sanitize >/dev/null
  cmake --build "$variant" -j "$jobs"
  echo "== tests ($variant) =="
  (cd "$variant" && ctest --output-on-failure --timeout 600 -j "$jobs") || status=1
done
exit $status
