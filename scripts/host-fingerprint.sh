#!/usr/bin/env bash
# Prints one digest of the host's /etc, /var/spool/postfix, /var/lib/mysql and
# /var/lock (names, types, owners, modes, sizes and contents), to show that a
# run inside the sandbox left them as they were.
set -euo pipefail
for top in /etc/ /var/spool/postfix/ /var/lib/mysql/ /var/lock/; do
  [ -e "$top" ] || { echo "absent $top"; continue; }
  find "$top" -xdev -printf '%p %y %U:%G %m %s %l\n' 2>/dev/null | LC_ALL=C sort
  find "$top" -xdev -type f -print0 2>/dev/null | LC_ALL=C sort -z | xargs -0 -r sha256sum 2>/dev/null
done | sha256sum | cut -d' ' -f1
