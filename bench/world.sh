# shellcheck shell=bash
# Sourced by the command benches: a mail system in the sandbox, built in
# bulk (tables with postmap from generated text, mail homes with mkdir,
# panel and credentials rows in one SQL run each), never through boxwarden.
#
#   world_start                   panel database, Postfix and Dovecot, empty credentials database
#   world_domain NAME ID N [FILL] a domain with N mail names (n0..), FILL filler
#                                 records of other domains in virtual and vmailbox
#   world_stop

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tavro=/var/spool/postfix/tavro
mailnames=/var/qmail/mailnames
authdb=$tavro/passwd.db

panel_sql() { "$bench_root/scripts/panel-db.sh" sql; }

world_start() {
  local build=$1
  "$bench_root/scripts/panel-db.sh" start >/dev/null
  "$bench_root/scripts/mail-servers.sh" start "$build/src/boxwarden-deliver"
  "$build/src/boxwarden-authdb"
  mkdir -p /opt/kvo/handlers/info
}

world_stop() {
  "$bench_root/scripts/mail-servers.sh" stop
  "$bench_root/scripts/panel-db.sh" stop >/dev/null
}

# world_domain NAME ID N [FILL]: replaces the lookup tables with the domain's
# records (role addresses, one virtual and one vmailbox record per mail name)
# plus FILL records of other domains in each, and adds its mail homes, its
# panel rows and its credentials.
world_domain() {
  local d=$1 id=$2 n=$3 fill=${4:-0}
  local uid gid
  uid=$(id -u popuser); gid=$(id -g popuser)
  awk -v d="$d" -v n="$n" -v f="$fill" 'BEGIN {
      split("postmaster mailer-daemon root anonymous drweb kluser", r, " ")
      for (i = 1; i <= 6; i++) printf "%s@%s %s@localhost.localdomain\n", r[i], d, r[i]
      for (i = 0; i < n; i++) printf "n%d@%s n%d@%s\n", i, d, i, d
      for (i = 0; i < f; i++) printf "u%d@filler%d.test u%d@filler%d.test\n", i, i % 997, i, i % 997
    }' > "$tavro/virtual"
  awk -v d="$d" -v n="$n" -v f="$fill" 'BEGIN {
      for (i = 0; i < n; i++) printf "n%d@%s %s/n%d/Maildir/\n", i, d, d, i
      for (i = 0; i < f; i++) printf "u%d@filler%d.test filler%d.test/u%d/Maildir/\n", i, i % 997, i % 997, i
    }' > "$tavro/vmailbox"
  printf '%s %s/\n' "$d" "$d" > "$tavro/virtual_domains"
  for t in virtual vmailbox virtual_domains; do postmap "hash:$tavro/$t"; rm -f "$tavro/$t"; done
  [ -e "$tavro/aliases.db" ] || { : > "$tavro/aliases"; postmap "hash:$tavro/aliases"; }

  # Mail homes: what --add-mailname makes, without the maildirsize file.
  mkdir -p "$mailnames/$d"
  chown "0:$gid" "$mailnames/$d"; chmod 0750 "$mailnames/$d"
  ( cd "$mailnames/$d" &&
    awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) for (s = 1; s <= 4; s++)
        printf "n%d%s\0", i, s == 1 ? "/Maildir/tmp" : s == 2 ? "/Maildir/new" : s == 3 ? "/Maildir/cur" : "/@attachments" }' |
      xargs -0 mkdir -p -m 0700 &&
    find . -mindepth 1 -type d -exec chmod 0700 {} + &&
    awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "n%d/.qmail\0", i }' |
      xargs -0 sh -c 'for f; do echo "| true" > "$f"; done' sh &&
    chown -R "$uid:$gid" . && chown "0:$gid" . )

  { printf "INSERT INTO domains (id, name) VALUES (%d, '%s');\n" "$id" "$d"
    [ "$n" -gt 0 ] && awk -v n="$n" -v id="$id" 'BEGIN {
        printf "INSERT INTO mail (mail_name, dom_id) VALUES "
        for (i = 0; i < n; i++) printf "%s('"'"'n%d'"'"', %d)", (i ? ", " : ""), i, id
        print ";" }'
  } | panel_sql

  { printf "BEGIN; INSERT INTO domains (name, status) VALUES ('%s', 0);\n" "$d"
    awk -v n="$n" -v d="$d" 'BEGIN { for (i = 0; i < n; i++)
        printf "INSERT INTO users (name, userPassword, status, dom_id) SELECT '"'"'n%d'"'"', '"'"'pw%d'"'"', 0, id FROM domains WHERE name = '"'"'%s'"'"';\n", i, i, d }'
    echo "COMMIT;"
  } | sqlite3 "$authdb"
}
