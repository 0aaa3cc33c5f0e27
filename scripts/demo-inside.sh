#!/usr/bin/env bash
# The demo's steps, run inside the sandbox by scripts/demo.sh: boxwarden at
# its real paths, as the panel runs it, with the exit status of every run;
# then mail through a real Postfix and Dovecot on what it wrote.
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

# Mail through what boxwarden writes: a real Postfix and Dovecot on its tables
# and credentials database (scripts/mail-servers.sh), the panel database
# changed first as the panel does, then each command as the panel runs it.
scripts=$(cd "$(dirname "$0")" && pwd)
tavro=/var/spool/postfix/tavro
home=/var/qmail/mailnames/example.com/alice
say() { printf '\n### %s\n' "$*"; }
panel() { printf '\npanel> %s\n' "$1"; printf '%s\n' "$1" | "$scripts/panel-db.sh" sql; }
step_pw() { printf '\n$ KVO_PASSWORD=%s boxwarden %s\n' "$1" "${*:2}"; KVO_PASSWORD=$1 "$bw" "${@:2}"; printf '(exit status %d)\n' $?; }
dump() { for t in "$@"; do printf '  %s:\n' "$t"; postmap -s "hash:$tavro/$t" | sort | sed 's/^/    /'; done; }
# One SMTP reply, possibly of several lines, from descriptor 3; its code goes
# to $code, and its last line is shown when asked for ("reply show").
reply() {
  local line
  while IFS= read -r -t 10 line <&3; do
    line=${line%$'\r'}
    [ "${line:3:1}" = - ] && continue
    [ -n "${1:-}" ] && printf '    < %s\n' "$line"
    code=${line:0:3}; return
  done
  code=000
}
# smtp TO SUBJECT: one message from an outside sender to 127.0.0.1:25.
smtp() {
  printf '  SMTP to <%s>, subject "%s"\n' "$1" "$2"
  exec 3<>/dev/tcp/127.0.0.1/25 || return
  reply; printf 'EHLO demo.outside.test\r\n' >&3; reply
  printf 'MAIL FROM:<someone@outside.test>\r\n' >&3; reply
  printf '    > RCPT TO:<%s>\n' "$1"; printf 'RCPT TO:<%s>\r\n' "$1" >&3; reply show
  if [ "$code" = 250 ]; then
    printf 'DATA\r\n' >&3; reply
    printf '    > (the message)\n'
    printf 'Subject: %s\r\n\r\nHello from the demo.\r\n.\r\n' "$2" >&3; reply show
  fi
  printf 'QUIT\r\n' >&3; reply; exec 3>&-
}
# landed SUBJECT [HOME]: the mail home file holding that subject (alice's
# unless HOME is given), waiting up to ten seconds.
landed() {
  local f
  for _ in $(seq 1 50); do
    f=$(grep -l "^Subject: $1" "${2:-$home}"/Maildir/new/* 2>/dev/null | head -1)
    [ -n "$f" ] && { printf '    landed: %s\n' "$f"; return; }
    sleep 0.2
  done
  printf '    not delivered within ten seconds\n'
}
# imap USER PASSWORD: log in on 127.0.0.1:143 and list the subjects in INBOX.
imap() {
  local line
  printf '  IMAP login as %s with password "%s"\n' "$1" "$2"
  exec 3<>/dev/tcp/127.0.0.1/143 || return
  IFS= read -r -t 10 line <&3
  for cmd in "a1 LOGIN \"$1\" \"$2\"" "a2 SELECT INBOX" "a3 FETCH 1:* (BODY.PEEK[HEADER.FIELDS (SUBJECT)])" "a4 LOGOUT"; do
    printf '%s\r\n' "$cmd" >&3
    while IFS= read -r -t 10 line <&3; do
      line=${line%$'\r'}
      case "$line" in
        "${cmd%% *} "*) printf '    %s\n' "${line/\[CAPABILITY *\] /}"; break ;;
        Subject:*) printf '    %s\n' "$line" ;;
      esac
    done
    case "$line" in "a1 NO"*) break ;; esac
  done
  exec 3>&-
}

say "Starting the panel database, Postfix and Dovecot in the sandbox"
"$scripts/panel-db.sh" start >/dev/null && "$scripts/mail-servers.sh" start "$bindir/boxwarden-deliver" && echo "  started"
printf '  Postfix hands mail for the mailboxes to boxwarden-deliver:\n'
postconf -h virtual_transport | sed 's/^/    virtual_transport = /'
postconf -M boxwarden/unix | sed 's/^/    /'

mkdir -p /opt/kvo/handlers/info

say "A mail domain"
panel "INSERT INTO domains (id, name) VALUES (1, 'example.com');"
step --add-domain --domain-name=example.com
dump virtual_domains

say "A mailbox with the password the panel passes in KVO_PASSWORD, and a mail alias"
panel "INSERT INTO mail (id, mail_name, dom_id) VALUES (1, 'alice', 1);"
step --add-mailname --domain-name=example.com --mailname=alice
step_pw s3cret-one --add-mailbox --domain-name=example.com --mailname=alice
panel "INSERT INTO mail_aliases (mn_id, alias) VALUES (1, 'info');"
step --add-alias --domain-name=example.com --mailname=alice --alias=info
dump vmailbox
printf '  virtual (alice and info):\n'; postmap -s "hash:$tavro/virtual" | grep -E '^(alice|info)@' | sort | sed 's/^/    /'
printf '  credentials (passwords not shown):\n'
sqlite3 -separator ' ' "$tavro/passwd.db" \
  "SELECT '    ' || u.name || '@' || d.name, 'status=' || u.status FROM users u JOIN domains d ON d.id = u.dom_id ORDER BY 1"
ls -ld "$home" "$home/Maildir/new" | sed 's/^/  /'

say "Mail from outside"
smtp alice@example.com "for alice"; landed "for alice"
smtp info@example.com "for info"; landed "for info"
smtp nobody@example.com "for nobody"

say "Unknown addresses go to a catch-all"
step --set-catchall --domain-name=example.com --email=alice@example.com
smtp nobody@example.com "for nobody, caught"; landed "for nobody, caught"

say "The owner logs in and reads the mail; so does the alias, with the same password"
imap alice@example.com s3cret-one
imap info@example.com s3cret-one

say "A new password: only it logs in now"
step_pw s3cret-two --set-password --domain-name=example.com --mailname=alice
imap alice@example.com s3cret-one
imap alice@example.com s3cret-two

say "A redirect: alice's mail goes to bob as well (the .qmail boxwarden-deliver follows)"
panel "INSERT INTO mail (id, mail_name, dom_id) VALUES (2, 'bob', 1);"
step --add-mailname --domain-name=example.com --mailname=bob
step_pw b0b-pass --add-mailbox --domain-name=example.com --mailname=bob
step --add-redirect --domain-name=example.com --mailname=alice --redirect-email=bob@example.com
printf '  %s/.qmail:\n' "$home"; sed 's/^/    /' "$home/.qmail"
smtp alice@example.com "redirected"; landed "redirected"; landed "redirected" "${home%/*}/bob"

say "Over quota: bob's quota below his usage, and the next message bounces"
step --set-mailbox-disk-quota --domain-name=example.com --mailname=bob --disk-quota=100
printf '  %s/Maildir/maildirsize:\n' "${home%/*}/bob"; sed 's/^/    /' "${home%/*}/bob/Maildir/maildirsize"
smtp bob@example.com "too much"
for _ in $(seq 1 50); do grep -q 'to=<bob@example.com>.*status=bounced' /var/log/postfix.log && break; sleep 0.2; done
printf '  Postfix log:\n'
grep -o 'to=<bob@example.com>.*status=bounced.*' /var/log/postfix.log | tail -1 | sed 's/^/    /'
step --set-mailbox-disk-quota --domain-name=example.com --mailname=bob --disk-quota=-1
smtp bob@example.com "room again"; landed "room again" "${home%/*}/bob"

say "Stopping and starting the mail service"
step --stop-service --mail-component=mta
step --status-service --mail-component=mta
smtp alice@example.com "while stopped" 2>/dev/null || printf '    port 25 refuses the connection\n'
step --start-service --mail-component=mta
for _ in $(seq 1 50); do [ "$("$bw" --status-service --mail-component=mta)" = "mta is running" ] && break; sleep 0.2; done
step --status-service --mail-component=mta
smtp alice@example.com "after the restart"; landed "after the restart"

"$scripts/mail-servers.sh" stop
"$scripts/panel-db.sh" stop >/dev/null
