#!/usr/bin/env bash
# Builds and runs the benchmarks, each inside the sandbox. They print their
# measurements and ratios side by side; they are never part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target benchmarks -j "$(nproc)"
echo "== Maildir++ usage =="
scripts/sandbox.sh build/bench/maildirpp_bench
echo "== lookup table rewrite =="
bench/table_rewrite.sh build "$@"
