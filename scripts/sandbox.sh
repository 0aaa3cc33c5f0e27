#!/usr/bin/env bash
# Runs one command inside a throw-away copy of the machine: fresh mount, PID
# and network namespaces, copy-on-write overlays over /etc, /var, /opt, /usr,
# /tmp and /root, and a private tmpfs over every fixed path boxwarden touches.
# Nothing done inside reaches the host; every process started inside (Postfix,
# MariaDB) dies with the command.
#
#   scripts/sandbox.sh [--wrap TOOL=WRAPPER]... [--] COMMAND [ARGS...]
#
# --wrap bind-mounts WRAPPER over TOOL (for example a failing postmap) for the
# whole run; a test that wants a fault for one case can do the same bind mount
# itself, since it runs as root inside the namespaces.
set -euo pipefail

if [ "${BOXWARDEN_IN_SANDBOX:-}" != "1" ]; then
  [ "$(id -u)" = 0 ] || { echo "sandbox.sh: must run as root" >&2; exit 1; }
  # --kill-child: if this script is killed (a ctest timeout), everything in
  # the namespaces dies with it.
  exec unshare --mount --net --pid --fork --kill-child --mount-proc --propagation private \
    env BOXWARDEN_IN_SANDBOX=1 "$(readlink -f "$0")" "$@"
fi

wraps=()
while [ $# -gt 0 ]; do
  case "$1" in
    --wrap) wraps+=("$2"); shift 2 ;;
    --wrap=*) wraps+=("${1#--wrap=}"); shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "sandbox.sh: no command given" >&2; exit 2; }

ip link set lo up 2>/dev/null || true

# Scratch space for the overlays' upper layers. /run is covered again by a
# fresh tmpfs below; the overlays keep their layers alive underneath it.
mount -t tmpfs -o mode=0755 boxwarden-scratch /run
for top in etc var opt usr tmp root; do
  mkdir -p "/run/.layers/$top/upper" "/run/.layers/$top/work"
  mount -t overlay "boxwarden-$top" \
    -o "lowerdir=/$top,upperdir=/run/.layers/$top/upper,workdir=/run/.layers/$top/work" "/$top"
done
mount -t tmpfs -o mode=0755 boxwarden-run /run
mount -t tmpfs -o mode=1777 boxwarden-shm /dev/shm
# Everything else of the host (/, /work, /home, ...) is read-only in here, so
# not even a test that writes somewhere unexpected can change it.
mount -o remount,bind,ro /
mkdir -p /run/lock
chmod 1777 /tmp

private_dir() {  # private_dir PATH MODE OWNER:GROUP
  # A symlink (Debian's /var/lock -> /run/lock) becomes a real directory.
  if [ -L "$1" ]; then rm -f "$1"; fi
  mkdir -p "$1"
  mount -t tmpfs -o "mode=$2" "boxwarden-tmpfs" "$1"
  chown "$3" "$1"
}

# The system user the mail homes belong to, with an id free in both files.
if ! getent passwd popuser >/dev/null; then
  id=150
  while getent passwd "$id" >/dev/null || getent group "$id" >/dev/null; do id=$((id + 1)); done
  getent group popuser >/dev/null || echo "popuser:x:$id:" >> /etc/group
  [ -e /etc/gshadow ] && echo "popuser:!::" >> /etc/gshadow
  echo "popuser:x:$id:$(getent group popuser | cut -d: -f3):mail user:/var/qmail:/bin/false" >> /etc/passwd
  [ -e /etc/shadow ] && echo "popuser:!:19000:0:99999:7:::" >> /etc/shadow
fi

private_dir /var/spool/postfix 0755 root:root
private_dir /var/qmail 0755 root:root
private_dir /opt/kvo 0755 root:root
private_dir /etc/kvo 0755 root:root
private_dir /etc/kvo-spf 0755 root:root
private_dir /etc/domainkeys 0755 root:root
private_dir /var/lock 0755 root:root
private_dir /var/lib/tavro 0755 root:root
private_dir /usr/lib/tavro-9.0 0755 root:root
private_dir /var/log 0755 root:root
if getent passwd mysql >/dev/null; then
  private_dir /var/lib/mysql 0755 mysql:mysql
else
  private_dir /var/lib/mysql 0755 root:root
fi
mkdir -p /var/lock/files /var/qmail/mailnames /var/spool/postfix/tavro
mkdir -p /etc/init.d

# A Postfix configuration of its own, confined to loopback and logging to a
# file (there is no syslog in here), with a complete queue directory so a real
# Postfix master can start.
mkdir -p /etc/postfix
if [ ! -e /etc/postfix/main.cf ]; then
  cat > /etc/postfix/main.cf <<'EOF'
compatibility_level = 3.6
myhostname = sandbox.boxwarden.test
mydestination = localhost
inet_interfaces = loopback-only
inet_protocols = ipv4
maillog_file = /var/log/postfix.log
alias_maps =
alias_database =
EOF
  # Postfix waits for a file changed within the current second to settle;
  # an older time stamp keeps every postconf of a test from paying for that.
  touch -d '-1 minute' /etc/postfix/main.cf
fi
if getent passwd postfix >/dev/null && getent group postdrop >/dev/null; then
  # The queue directories Postfix's own post-install would make, made directly
  # because that script takes seconds and every test case pays for it.
  q=/var/spool/postfix
  for d in active bounce corrupt defer deferred flush hold incoming private saved trace; do
    install -d -o postfix -g root -m 0700 "$q/$d"
  done
  install -d -o postfix -g postdrop -m 0730 "$q/maildrop"
  install -d -o postfix -g postdrop -m 0710 "$q/public"
  install -d -o root -g root -m 0755 "$q/pid"
  install -d -o postfix -g postfix -m 0700 /var/lib/postfix
fi

for w in "${wraps[@]+"${wraps[@]}"}"; do
  tool=${w%%=*}; wrapper=${w#*=}
  mount --bind "$wrapper" "$tool"
done

# The command does not run as PID 1 of the namespace, which would ignore
# signals it has no handler for and so behave unlike a normal process.
"$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
status=0
wait "$child" || status=$?
# wait returns early when a trapped signal arrives; collect the real status.
while kill -0 "$child" 2>/dev/null; do wait "$child" || status=$?; done
exit "$status"
