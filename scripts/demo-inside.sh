#!/usr/bin/env bash
# The demo's steps, run inside the sandbox by scripts/demo.sh: boxwarden at
# its real paths, as the panel runs it, with the exit status of every run.
set -uo pipefail
bw=$1
step() { printf '\n$ boxwarden %s\n' "$*"; "$bw" "$@"; printf '(exit status %d)\n' $?; }
step_head() { printf '\n$ boxwarden %s | head -8\n' "$*"; "$bw" "$@" | head -8; printf '(exit status %d)\n' "${PIPESTATUS[0]}"; }

step --help
step_head --help-commands
step_head --help-legacy
step_head --features
step --no-such-command

bindir=$(dirname "$bw")
printf '\n$ boxwarden-authdb   # an empty mail authentication database\n'
"$bindir/boxwarden-authdb" && ls -l /var/spool/postfix/tavro/passwd.db && sqlite3 /var/spool/postfix/tavro/passwd.db .tables
