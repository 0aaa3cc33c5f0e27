#!/usr/bin/env bash
# Runs a command in a throw-away copy of a pristine Debian 12 (debootstrap
# --variant=minbase, nothing else installed) with a clean clone of this
# checkout's HEAD in /work/boxwarden, so that a missing install step shows up
# as it would on a new machine. The tree is made once and never changed:
# every run gets its own copy-on-write overlay, dropped when the run ends.
#
#   scripts/pristine-root.sh [COMMAND [ARGS...]]   (default: bash scripts/test.sh)
#   scripts/pristine-root.sh --tree    makes the tree if need be and prints its path
#                                      (scripts/package-host-test.sh lays its root on it)
#
# BOXWARDEN_PRISTINE_DIR (default /var/cache/boxwarden-pristine) holds the
# tree and a download cache of Debian packages shared by the runs; it only
# saves downloads, nothing in it counts as installed. Needs root, debootstrap
# and git on the host, and Debian's mirror.
set -euo pipefail

if [ "${BOXWARDEN_IN_PRISTINE:-}" != 1 ] && [ "${1:-}" != --tree ]; then
  [ "$(id -u)" = 0 ] || { echo "pristine-root.sh: must run as root" >&2; exit 1; }
  for tool in debootstrap git unshare; do
    command -v "$tool" >/dev/null || { echo "pristine-root.sh: needs $tool" >&2; exit 1; }
  done
  # A private mount and PID namespace: every mount below and every process
  # the command leaves behind go away with the run.
  exec unshare --mount --pid --fork --kill-child --propagation private \
    env BOXWARDEN_IN_PRISTINE=1 "$(readlink -f "$0")" "$@"
fi

checkout=$(cd "$(dirname "$0")/.." && pwd)
base=${BOXWARDEN_PRISTINE_DIR:-/var/cache/boxwarden-pristine}
tree=$base/bookworm-minbase
mkdir -p "$base/archives/partial"

if [ ! -e "$tree/.complete" ]; then
  rm -rf "$tree"
  debootstrap --variant=minbase bookworm "$tree" http://deb.debian.org/debian >"$base/debootstrap.log" 2>&1 ||
    { echo "pristine-root.sh: debootstrap failed, see $base/debootstrap.log" >&2; exit 1; }
  # The package lists debootstrap leaves are its own; a new machine starts
  # with none and the install step must fetch them.
  rm -rf "$tree"/var/lib/apt/lists/* "$tree"/var/cache/apt/archives/*.deb
  touch "$tree/.complete"
fi
if [ "${1:-}" = --tree ]; then echo "$tree"; exit 0; fi

scratch=$(mktemp -d /tmp/pristine-root.XXXXXX)
trap 'umount -R -l "$scratch" 2>/dev/null; rmdir "$scratch"' EXIT
mount -t tmpfs pristine-scratch "$scratch"
mkdir -p "$scratch/upper" "$scratch/work" "$scratch/root"
root=$scratch/root
mount -t overlay pristine-root -o "lowerdir=$tree,upperdir=$scratch/upper,workdir=$scratch/work" "$root"
# The overlay is on tmpfs; the clone and its builds live on disk instead,
# outside the folders the test sandbox lays its own overlays over.
rm -rf "$base/clone"
mkdir -p "$base/clone" "$root/work/boxwarden"
mount --bind "$base/clone" "$root/work/boxwarden"
git clone -q "$checkout" "$root/work/boxwarden"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=1777 pristine-tmp "$root/tmp"
mount --bind "$base/archives" "$root/var/cache/apt/archives"
cp /etc/resolv.conf "$root/etc/resolv.conf"

[ $# -gt 0 ] || set -- bash scripts/test.sh
status=0
chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 CI="${CI:-}" \
  /bin/bash -c 'cd /work/boxwarden && exec "$@"' pristine "$@" || status=$?
exit "$status"
