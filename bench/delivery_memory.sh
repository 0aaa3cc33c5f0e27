#!/usr/bin/env bash
# shellcheck disable=SC2154  # build is set by use_build (lib.sh)
# Peak memory of boxwarden-deliver for one large message (default 200 MB):
# its peak RSS (and that of any command it ran) plus the shared memory it
# created (memfd and /dev/shm files it held, sampled every 10 ms). Files in
# the mail home (the spooled and the stored message) are the mail home's
# storage, on disk on a host; the sandbox keeps every writable path on
# tmpfs, so they are not counted as the process's memory. The .qmail runs a
# command that reads the whole message and then the deliverquota line.
# Target: under 16 MB.
#
#   bench/delivery_memory.sh BUILD_DIR [MEGABYTES]    (needs root; builds nothing)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
in_sandbox "$0" "$@"

use_build delivery_memory.sh "delivery_memory.sh BUILD_DIR [MEGABYTES]" "${1:-}"
megabytes=${2:-200}
deliver=$build/src/boxwarden-deliver

disk=$(mktemp -d)
trap 'rm -rf "$disk"' EXIT
home=/var/qmail/mailnames/big.test/big
install -d -o root -g popuser -m 0750 /var/qmail/mailnames/big.test
install -d -o popuser -g popuser -m 0700 "$home" "$home/Maildir" "$home/Maildir/tmp" "$home/Maildir/new" "$home/Maildir/cur"
printf '| cat >/dev/null\n| /usr/bin/deliverquota ./Maildir\n' > "$home/.qmail"
chown popuser: "$home/.qmail"; chmod 0600 "$home/.qmail"
{ printf 'From: sender@outside.test\nSubject: big\n\n'; head -c $((megabytes * 1024 * 1024)) /dev/zero | tr '\0' x | fold -w 76; } \
  > "$disk/message"

python3 - "$deliver" "$disk/message" "$(id -u popuser)" "$(id -g popuser)" <<'PY'
import os, sys, time
deliver, message, uid, gid = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
start = time.time()
pid = os.fork()
if pid == 0:
    fd = os.open(message, os.O_RDONLY)
    os.dup2(fd, 0)
    os.execv("/usr/bin/setpriv", ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups",
                                   deliver, "sender@outside.test", "big@big.test"])
def shared(pid):
    total = 0
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            path = f"/proc/{pid}/fd/{fd}"
            try:
                target = os.readlink(path)
                if target.startswith("/memfd:") or target.startswith("/dev/shm/"):
                    total += os.stat(path).st_size
            except OSError:
                pass
    except OSError:
        pass
    return total
peak_shared = 0
while True:
    done, status, usage = os.wait4(pid, os.WNOHANG)
    if done:
        break
    peak_shared = max(peak_shared, shared(pid))
    time.sleep(0.01)
seconds = time.time() - start
rss_kib = usage.ru_maxrss
total_kib = rss_kib + peak_shared // 1024
print(f"exit status {os.waitstatus_to_exitcode(status)}, {seconds:.1f} s")
print(f"peak RSS {rss_kib} KiB + shared memory {peak_shared // 1024} KiB = {total_kib} KiB "
      f"({'under' if total_kib < 16 * 1024 else 'OVER'} the 16 MB target)")
sys.exit(0 if os.waitstatus_to_exitcode(status) == 0 and total_kib < 16 * 1024 else 1)
PY
find "$home/Maildir/new" -type f -printf "stored: %s bytes\n"
