#!/usr/bin/env bash
# A private MariaDB server holding the panel database "kvo", for the tests and
# the demo. Runs only inside scripts/sandbox.sh, where /var/lib/mysql, /run and
# /etc/kvo are private, so the host's server and files are never touched.
#
#   scripts/panel-db.sh start   fresh data directory, server on the default
#                               socket with networking off, database "kvo"
#                               with the panel tables boxwarden reads, user
#                               "admin"@"localhost" with a random password
#                               written to /etc/kvo/.kvo.shadow (mode 0600)
#   scripts/panel-db.sh sql     runs the SQL on standard input in "kvo" as the
#                               server's root; prints rows tab-separated
#   scripts/panel-db.sh stop    shuts the server down and waits for it
set -euo pipefail

if [ "${BOXWARDEN_IN_SANDBOX:-}" != "1" ]; then
  echo "panel-db.sh: runs only inside scripts/sandbox.sh" >&2
  exit 1
fi

datadir=/var/lib/mysql
rundir=/run/mysqld
socket=$rundir/mysqld.sock
pidfile=$rundir/mysqld.pid
errlog=$datadir/server.log
shadow=/etc/kvo/.kvo.shadow

client() { mariadb --no-defaults --default-character-set=utf8mb4 --user=root --socket="$socket" "$@"; }

start() {
  if [ -e "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    echo "panel-db.sh: server already running" >&2
    exit 1
  fi
  find "$datadir" -mindepth 1 -delete
  install -d -o mysql -g mysql -m 0755 "$datadir" "$rundir"
  # The root account authenticates by its Unix user only, so no root
  # password exists anywhere.
  if ! mariadb-install-db --no-defaults --user=mysql --datadir="$datadir" \
      --auth-root-authentication-method=socket --skip-test-db \
      --skip-name-resolve >"$rundir/install.log" 2>&1; then
    cat "$rundir/install.log" >&2
    echo "panel-db.sh: mariadb-install-db failed" >&2
    exit 1
  fi
  # Detached from the caller's descriptors, so a caller reading our output
  # is not kept waiting by the server.
  setsid /usr/sbin/mariadbd --no-defaults --user=mysql --datadir="$datadir" \
    --socket="$socket" --pid-file="$pidfile" --skip-networking \
    --log-error="$errlog" --character-set-server=utf8mb4 \
    --collation-server=utf8mb4_general_ci --innodb-buffer-pool-size=16M \
    </dev/null >/dev/null 2>&1 &
  local server=$! i
  for i in $(seq 1 400); do
    if mariadb-admin --no-defaults --user=root --socket="$socket" ping >/dev/null 2>&1; then
      break
    fi
    if ! kill -0 "$server" 2>/dev/null; then
      cat "$errlog" >&2 || true
      echo "panel-db.sh: server exited during start" >&2
      exit 1
    fi
    sleep 0.025
  done
  mariadb-admin --no-defaults --user=root --socket="$socket" ping >/dev/null

  # The password goes to the server on standard input, never on a command line.
  local password
  password=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
  (umask 077 && mkdir -p "$(dirname "$shadow")" && printf '%s\n' "$password" >"$shadow")
  # The password goes to the server on standard input, never on a command
  # line; the tables are those the package ships (config/panel-db.sql).
  # (Beside the package's installation, the installed copy.)
  local tables_sql
  tables_sql=$(dirname "$(readlink -f "$0")")/../config/panel-db.sql
  [ -r "$tables_sql" ] || tables_sql=/usr/share/boxwarden/panel-db.sql
  sed "s/@ADMIN_PASSWORD@/$password/" "$tables_sql" | client
}

sql() { client --batch --skip-column-names kvo; }

stop() {
  [ -e "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  kill -TERM "$pid" 2>/dev/null || return 0
  # The server removes its pid file when it has shut down.
  for _ in $(seq 1 1200); do
    [ -e "$pidfile" ] || return 0
    sleep 0.025
  done
  echo "panel-db.sh: server did not stop" >&2
  exit 1
}

case "${1:-}" in
  start) start ;;
  sql) sql ;;
  stop) stop ;;
  *) echo "usage: panel-db.sh start|sql|stop" >&2; exit 2 ;;
esac
