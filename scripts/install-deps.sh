#!/usr/bin/env bash
# Installs the Debian packages boxwarden builds and tests with. Services that
# the packages bring (Postfix, MariaDB, Dovecot) are installed but never
# started on the host: tests start their own copies inside the sandbox.
set -euo pipefail

# What building boxwarden and its Debian package needs, and no more
# (--build-only: an administrator's build host, see the README).
BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config file dpkg-dev binutils
  libboost-dev libboost-program-options-dev libboost-filesystem-dev
  libidn-dev libsqlite3-dev libmariadb-dev libssl-dev libspf2-dev
)
PACKAGES=(
  build-essential cmake ninja-build pkg-config
  file dpkg-dev binutils
  clang-14 libclang-rt-14-dev llvm-14 lld
  libboost-dev libboost-program-options-dev libboost-filesystem-dev
  libidn-dev libsqlite3-dev sqlite3 libmariadb-dev libssl-dev
  libgtest-dev googletest
  postfix postfix-pcre postfix-sqlite mariadb-server mariadb-client
  dovecot-imapd dovecot-sqlite
  maildrop opendkim python3-dkim openssl lintian debootstrap
  util-linux iproute2 procps
  # The power-loss and crash tests record (and interrupt) boxwarden's own
  # system calls.
  strace
  man-db
  # boxwarden-spf checks SPF with libspf2; its tests answer DNS with dnsmasq
  # (the program alone, no service), and its benchmark compares it with
  # Debian's Python policy service.
  libspf2-dev dnsmasq-base postfix-policyd-spf-python
  # Only bench/delivery.sh uses it: Dovecot's LMTP server, the peer that
  # boxwarden's LMTP server is measured against.
  dovecot-lmtpd
)

build_only=0
case "${1:-}" in
  --build-only) build_only=1; PACKAGES=("${BUILD_PACKAGES[@]}") ;;
  '') ;;
  *) echo "usage: install-deps.sh [--build-only]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
# Keep the packages' services from starting on the host while they install.
policy=/usr/sbin/policy-rc.d
had_policy=0; [ -e "$policy" ] && had_policy=1
if [ $had_policy -eq 0 ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"; chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi
# The tests' Postfix needs no configuration of its own; an administrator's
# Postfix (--build-only installs none) is set up as the administrator chooses.
[ "$build_only" = 1 ] || echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
