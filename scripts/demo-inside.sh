#!/usr/bin/env bash
# The demo's steps, run inside the sandbox by scripts/demo.sh.
set -uo pipefail
bw=$1
step() { printf '\n$ boxwarden %s\n' "$*"; "$bw" "$@"; printf '(exit status %d)\n' $?; }

step --help
step --features
