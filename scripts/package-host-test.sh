#!/usr/bin/env bash
# The package test on a pristine Debian 12: installs the built .deb with
# apt-get (Depends and Recommends from Debian's mirror) into a fresh copy of
# a minimal debootstrap tree, with Postfix preseeded to "No configuration"
# as scripts/install-deps.sh does (so there is no main.cf), runs
# boxwarden-setup there and checks that the host serves mail, that --check,
# --dns, --backup and --restore work and that dpkg --remove gives back the
# host's own delivery (tests/setup/mail_host_test.sh), then that dpkg --purge
# keeps the mail homes, keys and passwd.db. Run as root:
#
#   scripts/package-host-test.sh [BUILD_DIR]      (default: build)
#
# The debootstrap tree and the downloaded packages are kept under
# /var/cache/boxwarden-pristine, outside the repository, so reruns are fast;
# the tree itself is never changed: each run works on a copy-on-write overlay
# in its own mount and PID namespaces, installs with the host's network but
# with every service start refused (policy-rc.d), and runs the servers and
# the checks in a network namespace of their own, so nothing listens on or
# changes the host.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cache=/var/cache/boxwarden-pristine

if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "package-host-test.sh: must run as root" >&2; exit 1; }
  build=$(cd "${1:-$repo/build}" && pwd)
  started=$(date +%s)
  # The same pristine tree the test command's pristine run uses.
  base=$(BOXWARDEN_PRISTINE_DIR=$cache "$repo/scripts/pristine-root.sh" --tree)
  mkdir -p "$cache/archives/partial" "$cache/lists/partial"
  scratch=$(mktemp -d /tmp/boxwarden-package-host.XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  echo "== cpack and lintian"
  (cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/deb" >/dev/null)
  deb=$(ls "$scratch"/deb/boxwarden_*.deb)
  tags=$(lintian --fail-on error,warning "$deb" 2>&1) || { echo "FAIL: lintian: $tags" >&2; exit 1; }
  tags=$(grep -v 'running with root privileges' <<<"$tags" || true)
  [ -z "$tags" ] || { echo "FAIL: lintian: $tags" >&2; exit 1; }
  echo "lintian: clean"
  status=0
  unshare --mount --pid --fork --kill-child --mount-proc --propagation private \
    "$0" --inside "$scratch" "$deb" "$base" || status=$?
  echo "== package host test: $([ $status = 0 ] && echo passed || echo FAILED) in $(( $(date +%s) - started )) s"
  exit $status
fi

scratch=$2 deb=$3 base=$4
root=$scratch/root
mkdir -p "$scratch/layers" "$root"
mount -t tmpfs boxwarden-layers "$scratch/layers"
mkdir -p "$scratch/layers/upper" "$scratch/layers/work"
mount -t overlay boxwarden-root -o "lowerdir=$base,upperdir=$scratch/layers/upper,workdir=$scratch/layers/work" "$root"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount -t tmpfs boxwarden-run "$root/run"
mount -t tmpfs -o mode=1777 boxwarden-tmp "$root/tmp"
mount --bind "$cache/archives" "$root/var/cache/apt/archives"
mount --bind "$cache/lists" "$root/var/lib/apt/lists"
cp /etc/resolv.conf "$root/etc/resolv.conf"
echo mail.example.test > "$root/etc/hostname"
# No service starts while packages install: the root shares the host's network.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
mkdir -p "$root/tmp/bwtest"
cp "$deb" "$root/tmp/bwtest/"
cp "$repo"/tests/setup/mail_host_test.sh "$repo"/tests/setup/mail_host_admin.sh "$repo"/tests/setup/mail_client.py \
  "$repo"/scripts/panel-db.sh "$root/tmp/bwtest/"

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C DEBIAN_FRONTEND=noninteractive "$@"; }
echo "== apt-get install ./$(basename "$deb") (with its Recommends), and the test's own tools"
in_root sh -c 'echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections'
in_root apt-get update -qq >/dev/null
in_root apt-get install -y -qq -o Dpkg::Use-Pty=0 "/tmp/bwtest/$(basename "$deb")" \
  mariadb-server python3-dkim openssl iproute2 >"$scratch/apt.log" 2>&1 ||
  { grep -A12 "Setting up boxwarden" "$scratch/apt.log" >&2; tail -30 "$scratch/apt.log" >&2; echo "FAIL: apt-get install" >&2; exit 1; }
for p in boxwarden dovecot-imapd dovecot-sqlite opendkim postfix-pcre postfix-sqlite ssl-cert; do
  in_root dpkg-query -W -f='${Status}\n' "$p" | grep -q 'install ok installed' ||
    { echo "FAIL: $p is not installed" >&2; exit 1; }
done
echo "installed: boxwarden, with postfix, ssl-cert, dovecot-imapd, dovecot-sqlite, opendkim"

cat > "$root/tmp/bwtest/inside.sh" <<'EOF'
#!/bin/bash
set -uo pipefail
ip link set lo up
cd /tmp/bwtest
status=0
[ ! -e /etc/postfix/main.cf ] || { echo "FAIL: Postfix has a main.cf: not a host as install-deps.sh leaves it"; status=1; }
BOXWARDEN_REMOVE="dpkg --remove boxwarden" bash ./mail_host_test.sh /tmp/bwtest || status=1
echo "== dpkg --purge boxwarden"
db=$(md5sum < /var/spool/postfix/tavro/passwd.db)
dpkg --purge boxwarden >/tmp/purge.log 2>&1 || { cat /tmp/purge.log; echo "FAIL: dpkg --purge"; status=1; }
for f in /var/qmail/mailnames/example.com/alice/Maildir /var/qmail/mailnames/plain.test/bob/Maildir \
    /etc/domainkeys/example.com/default; do
  [ -e "$f" ] || { echo "FAIL: purge removed $f"; status=1; }
done
[ "$(md5sum < /var/spool/postfix/tavro/passwd.db)" = "$db" ] || { echo "FAIL: purge changed passwd.db"; status=1; }
[ -e /usr/sbin/boxwarden ] && { echo "FAIL: purge left /usr/sbin/boxwarden"; status=1; }
[ $status = 0 ] && echo "ok: dpkg --purge keeps the mail homes, the keys and passwd.db"
exit $status
EOF
chmod 755 "$root/tmp/bwtest/inside.sh"
echo "== boxwarden-setup and mail, in a network namespace of its own"
# The servers and checks: their own loopback (iproute2 of the root brings it up).
unshare --net --uts chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C \
  sh -c 'hostname mail.example.test; exec /tmp/bwtest/inside.sh'
