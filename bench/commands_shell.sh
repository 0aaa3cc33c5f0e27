#!/usr/bin/env bash
# The shell side of bench/commands.sh: for each command, the postmap and
# postconf runs, SQL statements (mariadb client for the panel database,
# sqlite3 for the credentials database) and file operations boxwarden makes
# for it, in the same order, traced from boxwarden with strace and the
# panel server's general log. Not reproduced: the per-table file locks
# (flock would be one more process per table), the error checks, and the
# crash-safe staging of files that a rename already gives here.
#
#   bench/commands_shell.sh COMMAND ARGS...     (inside the bench's sandbox)
set -eu
tavro=/var/spool/postfix/tavro
mn=/var/qmail/mailnames
authdb=$tavro/passwd.db
roles="postmaster mailer-daemon root anonymous drweb kluser"

panel() {  # the statements on standard input, over one connection as admin
  mariadb --no-defaults --user=admin --password="$(< /etc/kvo/.kvo.shadow)" --batch --skip-column-names kvo
}

# rewrite TABLE AWK-PROGRAM [AWK-ARGS...]: dumps the table through the awk
# program, which exits 0 when it changed a record; rebuilds and renames it
# into place only then, as boxwarden does.
rewrite() {
  local table=$1 prog=$2 src
  shift 2
  src=$tavro/$table.rewrite.sh$$
  if postmap -s "hash:$tavro/$table" | awk "$@" "$prog" > "$src"; then
    postmap "hash:$src"
    mv "$src.db" "$tavro/$table.db"
  fi
  rm -f "$src"
}

# Element filters over "key<blank>value, value, ..." lines; each prints the
# kept records as "key value, value" and exits 0 when anything changed.
not_in_domain='
  function out(s) { return !(s == d || substr(s, length(s) - length(d)) == "@" d) }
  { line = $0; key = $1; if (!out(key)) { changed = 1; next }
    v = ""; for (i = 2; i <= NF; i++) { e = $i; sub(/,$/, "", e); if (e == "") continue
      if (out(e)) v = v (v == "" ? "" : ", ") e; else changed = 1 }
    if (v == "") { changed = 1; next }
    r = key " " v; if (!changed && r != key " " substr(line, index(line, $2))) changed = 1
    print r }
  END { exit !changed }'
rename_element='
  function rn(s) { if (s == o) { changed = 1; return n } return s }
  { line = $0; v = ""; for (i = 2; i <= NF; i++) { e = $i; sub(/,$/, "", e); if (e != "") v = v (v == "" ? "" : ", ") rn(e) }
    r = rn($1) " " v; if (!changed && r != $1 " " substr(line, index(line, $2))) changed = 1
    print r }
  END { exit !changed }'
rename_mailbox='
  { k = $1; v = $2; if (k == o) { k = n; changed = 1 } if (v == ov) { v = nv; changed = 1 } print k " " v }
  END { exit !changed }'

domain_aliases() { echo "SELECT da.name FROM domainaliases da JOIN domains d WHERE da.dom_id=d.id and d.name='$1'" | panel; }

cmd=$1; shift
case "$cmd" in
add-domain)  # DOMAIN
  d=$1
  install -d -o root -g popuser -m 0750 "$mn/$d"
  rewrite virtual "$not_in_domain" -v d="$d"
  for r in $roles; do echo "$r@$d $r@localhost.localdomain"; done | postmap -r -i "hash:$tavro/virtual"
  echo "$d $d/" | postmap -r -i "hash:$tavro/virtual_domains"
  # boxwarden reloads Postfix as "postfix reload" does: SIGHUP to the
  # master its pid file names, once that is daemon_directory's master.
  { read -r queue; read -r daemons; } < <(postconf -h queue_directory daemon_directory)
  pid=$(cat "$queue/pid/master.pid" 2>/dev/null || true)
  if [ -n "$pid" ] && [ "$(readlink "/proc/${pid// /}/exe")" = "$daemons/master" ]; then
    kill -HUP "${pid// /}"
  fi
  ;;
add-mailname)  # DOMAIN MAILNAME
  d=$1 m=$2 h=$mn/$1/$2
  install -d -o popuser -g popuser -m 0700 "$h" "$h/Maildir" "$h/Maildir/tmp" "$h/Maildir/new" "$h/Maildir/cur" \
    "$h/Maildir/.Spam" "$h/Maildir/.Spam/tmp" "$h/Maildir/.Spam/new" "$h/Maildir/.Spam/cur" "$h/@attachments"
  (umask 077; echo '| true' > "$h/.qmail")
  chown popuser:popuser "$h/.qmail"
  printf "SELECT @id := id FROM domains WHERE name='%s';\nselect l.value from domains d, Limits l where d.id=@id and d.limits_id=l.id and l.limit_name='mbox_quota';\n" "$d" | panel >/dev/null
  # The maildirsize file of the mailbox without quota: counted, then renamed in.
  count=$(find "$h/Maildir/new" "$h/Maildir/cur" "$h/Maildir/.Spam/new" "$h/Maildir/.Spam/cur" -type f | wc -l)
  printf '0S,0C\n%12d%12d\n' 0 "$count" > "$h/Maildir/tmp/maildirsize.$$"
  chown popuser:popuser "$h/Maildir/tmp/maildirsize.$$"
  mv "$h/Maildir/tmp/maildirsize.$$" "$h/Maildir/maildirsize"
  aliases=$(domain_aliases "$d")
  echo "$m@$d $d/$m/Maildir/" | postmap -r -i "hash:$tavro/vmailbox"
  { echo "$m@$d $m@$d"; for a in $aliases; do echo "$m@$a $m@$d"; done; } | postmap -r -i "hash:$tavro/virtual"
  ;;
add-mailbox)  # DOMAIN MAILNAME (password in KVO_PASSWORD)
  d=$1 m=$2 q=$mn/$1/$2/.qmail
  # The .qmail file: delivery lines dropped twice (each a rewrite renamed
  # into place), then the delivery line appended.
  for _ in 1 2; do
    grep -v '^| /usr/bin/deliverquota' "$q" > "$q.tmp" || true
    chown popuser:popuser "$q.tmp"; chmod 0600 "$q.tmp"; mv "$q.tmp" "$q"
  done
  echo '| /usr/bin/deliverquota ./Maildir' >> "$q"
  for name in "$d" $(domain_aliases "$d"); do
    sqlite3 "$authdb" "SELECT id FROM domains WHERE name='$name';
      INSERT INTO domains (name, status) SELECT '$name', 0 WHERE NOT EXISTS (SELECT 1 FROM domains WHERE name='$name');
      INSERT OR REPLACE INTO users (name, userPassword, status, dom_id) VALUES ('$m', '$KVO_PASSWORD', 0, (SELECT id FROM domains WHERE name='$name'));" >/dev/null
  done
  ;;
rename-mailname)  # DOMAIN OLD NEW (no password: the credentials are dropped)
  d=$1 o=$2 n=$3
  rewrite vmailbox "$rename_mailbox" -v o="$o@$d" -v n="$n@$d" -v ov="$d/$o/Maildir/" -v nv="$d/$n/Maildir/"
  rewrite virtual "$rename_element" -v o="$o@$d" -v n="$n@$d"
  mv "$mn/$d/$o" "$mn/$d/$n"
  for a in $(domain_aliases "$d"); do rewrite virtual "$rename_element" -v o="$o@$a" -v n="$n@$a"; done
  for name in "$d" $(domain_aliases "$d"); do
    sqlite3 "$authdb" "SELECT id FROM domains WHERE name='$name';
      DELETE FROM users WHERE name='$o' AND dom_id=(SELECT id FROM domains WHERE name='$name');" >/dev/null
  done
  : /opt/kvo/handlers/info/*
  ;;
add-domain-alias)  # DOMAIN ALIAS (--set-reject)
  d=$1 a=$2
  # The panel is read twice, as boxwarden does: for the map and for the credentials.
  for pass in map credentials; do
    names=$(echo "SELECT m.mail_name FROM mail m JOIN domains d WHERE m.dom_id=d.id AND d.name='$d'" | panel)
    # Every mail alias of the domain in one query, as (mail name, alias) rows.
    aliases=$(echo "SELECT m.mail_name, ma.alias FROM mail_aliases ma JOIN mail m, domains d WHERE ma.mn_id=m.id AND m.dom_id=d.id AND d.name='$d'" | panel)
    if [ "$pass" = map ]; then
      { for r in $roles; do echo "$r@$a $r@localhost.localdomain"; done
        echo "$a 1"
        # Each mail name's aliases, then the mail name itself.
        awk -v a="$a" -v d="$d" 'NR == FNR { if (NF == 2) al[$1] = al[$1] " " $2; next }
          { n = split(al[$1], x, " "); for (i = 1; i <= n; i++) print x[i] "@" a, $1 "@" d; print $1 "@" a, $1 "@" d }' \
          <(printf '%s\n' "$aliases") <(printf '%s\n' "$names")
      } | postmap -r -i "hash:$tavro/virtual"
      : /opt/kvo/handlers/info/*
    fi
  done
  # Every mail name's credentials copied to the alias in one transaction.
  { echo "BEGIN IMMEDIATE;"
    for m in $names; do
      echo "SELECT id, status FROM domains WHERE name='$d';
        SELECT name, userPassword, cmusaslsecretPLAIN, status FROM users WHERE dom_id=(SELECT id FROM domains WHERE name='$d') AND name='$m';
        INSERT INTO domains (name, status) SELECT '$a', 0 WHERE NOT EXISTS (SELECT 1 FROM domains WHERE name='$a');
        INSERT OR REPLACE INTO users (name, userPassword, status, dom_id)
          SELECT name, userPassword, status, (SELECT id FROM domains WHERE name='$a') FROM users
          WHERE dom_id=(SELECT id FROM domains WHERE name='$d') AND name='$m';"
    done
    echo "COMMIT;"; } | sqlite3 "$authdb" >/dev/null
  ;;
set-catchall)  # DOMAIN ADDRESS
  d=$1 e=$2
  { echo "@$d $e"; for a in $(domain_aliases "$d"); do echo "@$a $e"; done; } | postmap -r -i "hash:$tavro/virtual"
  ;;
add-whitelist)  # NETWORK/BITS
  postconf -h config_directory >/dev/null
  nets=$(postconf -h mynetworks)
  postconf -e "mynetworks=$nets, $1"
  LANG=C /etc/init.d/postfix reload >/dev/null
  ;;
status-service)  # (mta)
  pid=$(< /var/spool/postfix/pid/master.pid); pid=${pid// /}
  running=
  for stat in /proc/[0-9]*/stat; do
    read -r _ comm _ ppid _ < "$stat" 2>/dev/null || continue
    [ "$ppid" = "$pid" ] && [ "$comm" = "(qmgr)" ] && running=1
  done
  if [ -n "$running" ]; then echo "mta is running"; else echo "mta is stopped"; fi
  ;;
*) echo "commands_shell.sh: unknown command $cmd" >&2; exit 2 ;;
esac
