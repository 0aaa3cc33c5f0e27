#!/usr/bin/env bash
# Installs what is missing, builds boxwarden and shows it working inside the
# sandbox, at its real paths, with the real Postfix tools.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
exec scripts/sandbox.sh bash scripts/demo-inside.sh "$PWD/build/src/boxwarden"
