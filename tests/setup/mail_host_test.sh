#!/usr/bin/env bash
# A host set up by boxwarden-setup serves mail: run as root on a host (or a
# throw-away root) where boxwarden and boxwarden-setup are installed at
# /usr/sbin with their settings in /usr/share/boxwarden, and Postfix,
# Dovecot, OpenDKIM, MariaDB and python3-dkim are installed but not set up.
# It runs boxwarden-setup with a test certificate, starts the servers on this
# host's loopback, adds domains and mailboxes as the panel does, and checks
# delivery, IMAP, a redirect, DKIM signing (chrooted smtpd or not, and mail
# from the host's own programs), that only Postfix can reach the signer,
# STARTTLS, SMTP AUTH on submission with only the login's own addresses as
# senders, IMAP service control, and that a second set-up changes nothing;
# then the administrator's commands: --check green, and red naming Dovecot
# once it is stopped; --dns against the key; --backup, a wipe, --restore, and
# mail, IMAP and signing work again; the removal ($BOXWARDEN_REMOVE, default
# boxwarden-setup --remove) gives back the host's own virtual(8) delivery
# and an OpenDKIM that starts. On a host without main.cf (Postfix installed
# with "No configuration") the set-up makes one first.
#
#   mail_host_test.sh SCRIPTS_DIR     (the repository's scripts/, for panel-db.sh)
set -uo pipefail
scripts=$1
here=$(cd "$(dirname "$0")" && pwd)
export BOXWARDEN_IN_SANDBOX=1   # panel-db.sh: this host is a throw-away one
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
skip() { echo "SKIP: $*"; }
mailnames=/var/qmail/mailnames
py=$here/mail_client.py
# Debian's own Python, where python3-dkim is.
python3() { /usr/bin/python3 "$@"; }

# --- set-up, with a test certificate ---
install -d -m 0755 /etc/ssl/certs /etc/ssl/private
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=mail.example.com \
  -keyout /etc/ssl/private/boxwarden-test.key -out /etc/ssl/certs/boxwarden-test.pem >/dev/null 2>&1 ||
  { fail "no test certificate"; exit 1; }
tls=(--tls-cert=/etc/ssl/certs/boxwarden-test.pem --tls-key=/etc/ssl/private/boxwarden-test.key)

# A host that already delivers one domain with Postfix's virtual(8), which
# the removal at the end must give back as it was.
old_virtual() {
  # virtual(8) refuses ids below virtual_minimum_uid (100), so not "mail".
  getent passwd vmail >/dev/null || useradd --system --user-group --no-create-home --shell /usr/sbin/nologin vmail
  install -d -o vmail -g vmail /var/mail/vhosts
  echo "old@old.test old.test/old/" > /etc/postfix/old_vmailbox && postmap /etc/postfix/old_vmailbox
  postconf -e virtual_mailbox_domains=old.test virtual_mailbox_maps=hash:/etc/postfix/old_vmailbox \
    virtual_mailbox_base=/var/mail/vhosts "virtual_uid_maps=static:$(id -u vmail)" "virtual_gid_maps=static:$(id -g vmail)"
}
if [ ! -e /etc/postfix/main.cf ]; then
  out=$(boxwarden-setup --dry-run "${tls[@]}" 2>&1)
  [ ! -e /etc/postfix/main.cf ] && grep -q "would create /etc/postfix/main.cf as Debian's Internet Site" <<<"$out" &&
    ok "without main.cf, the dry run says it would make one" || fail "dry run without main.cf: $out"
  out=$(boxwarden-setup "${tls[@]}" 2>&1) || { fail "boxwarden-setup without main.cf: $out"; exit 1; }
  [ "$(postconf -h mydestination)" != "" ] && ok "without main.cf, the set-up makes Debian's Internet Site one" ||
    fail "no main.cf made"
  boxwarden-setup --remove >/dev/null || fail "--remove after a first set-up"
  [ -z "$(postconf -n virtual_transport)" ] || fail "--remove left virtual_transport"
fi
old_virtual
boxwarden-setup "${tls[@]}" || { fail "boxwarden-setup"; exit 1; }
if [ ! -x /usr/sbin/boxwarden-deliver ]; then
  skip "delivery through boxwarden-deliver (not installed here): Postfix's virtual(8) delivers for the rest of this test"
  postconf -e virtual_transport=virtual
  no_deliver=1
fi
# Short-lived server processes, so the next connection sees a changed table.
postconf -e max_use=1 ipc_idle=1s

# --- servers ---
"$scripts/panel-db.sh" start >/dev/null || { fail "panel database"; exit 1; }
/etc/init.d/opendkim start >/dev/null 2>&1 || fail "OpenDKIM does not start"
/etc/init.d/postfix start >/dev/null 2>&1 || fail "Postfix does not start"
boxwarden --start-service --mail-component=imap || fail "--start-service imap"
python3 "$py" wait-port 143 || fail "IMAP does not listen after --start-service"
python3 "$py" wait-port 25 || fail "SMTP does not listen"

# --- domains and mailboxes, as the panel makes them ---
panel() { printf '%s\n' "$1" | "$scripts/panel-db.sh" sql >/dev/null || fail "panel: $1"; }
bw() { "$@" >/tmp/bw.out 2>&1 || { fail "boxwarden $*: $(cat /tmp/bw.out)"; }; }
panel "INSERT INTO domains (id, name) VALUES (1, 'example.com'), (2, 'plain.test');"
panel "INSERT INTO mail (id, mail_name, dom_id) VALUES (1, 'alice', 1), (2, 'bob', 2), (3, 'carol', 2);"
bw boxwarden --add-domain --domain-name=example.com
bw boxwarden --add-domain --domain-name=plain.test
for m in alice@example.com bob@plain.test carol@plain.test; do
  bw boxwarden --add-mailname --domain-name="${m#*@}" --mailname="${m%@*}"
done
KVO_PASSWORD=alice-pw bw boxwarden --add-mailbox --domain-name=example.com --mailname=alice
KVO_PASSWORD=bob-pw bw boxwarden --add-mailbox --domain-name=plain.test --mailname=bob
# A key for example.com only.
openssl genrsa -out /tmp/example.com.key 2048 >/dev/null 2>&1
openssl rsa -in /tmp/example.com.key -pubout -outform DER 2>/dev/null | base64 -w0 > /tmp/example.com.pub
bw boxwarden --set-domain-key --domain-name=example.com --file-name=/tmp/example.com.key
# The key table is read again for each message; a restart picks up the
# group membership the set-up gave OpenDKIM.
/etc/init.d/opendkim restart >/dev/null 2>&1

# --- mail over SMTP lands, and IMAP sees it ---
python3 "$py" send 25 outside@other.test alice@example.com "first message" || fail "SMTP to alice"
if python3 "$py" wait-file "$mailnames/example.com/alice/Maildir/new" "first message" >/dev/null; then ok "SMTP to a mailbox lands"
else fail "the message to alice did not land"; fi
python3 "$py" imap-sees alice@example.com alice-pw "first message" && ok "IMAP login sees it" || fail "IMAP does not see it"

# --- DKIM: a domain with a key signs, one without does not ---
python3 "$py" send 25 alice@example.com bob@plain.test "signed message" || fail "SMTP from alice"
if f=$(python3 "$py" wait-file "$mailnames/plain.test/bob/Maildir/new" "signed message"); then
  python3 "$py" dkim-verify "$f" example.com default "$(cat /tmp/example.com.pub)" &&
    ok "mail from a domain with a key carries a DKIM-Signature that verifies" || fail "no valid DKIM signature"
else fail "alice's message to bob did not land"; fi
python3 "$py" send 25 bob@plain.test alice@example.com "unsigned message" || fail "SMTP from bob"
if f=$(python3 "$py" wait-file "$mailnames/example.com/alice/Maildir/new" "unsigned message"); then
  grep -qi '^DKIM-Signature:' "$f" && fail "mail from a domain without a key is signed" || ok "a domain without a key delivers unsigned"
else fail "bob's message to alice did not land"; fi

# --- the signer: a socket only Postfix reaches, chrooted smtpd or not ---
sock=/var/spool/postfix/opendkim/opendkim.sock
[ -S "$sock" ] || fail "OpenDKIM has no socket at $sock"
python3 "$py" connect-unix "$sock" >/dev/null && ok "Postfix's user root reaches the signer" || fail "root cannot reach the signer"
setpriv --reuid=postfix --regid=postfix --init-groups /usr/bin/python3 "$py" connect-unix "$sock" >/dev/null &&
  ok "the user postfix reaches the signer" || fail "the user postfix cannot reach the signer"
if setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 "$py" connect-unix "$sock" >/dev/null; then
  fail "nobody connected to the signer"
else ok "nobody cannot connect to the signer"; fi
python3 "$py" port-closed 8891 >/dev/null && ok "no signer on TCP port 8891" || fail "the signer still listens on 8891"
smtp_chroot=$(postconf -Fh smtp/inet/chroot)
for chroot in n y; do
  postconf -F "smtp/inet/chroot=$chroot" && postfix reload >/dev/null 2>&1 && sleep 1
  python3 "$py" send 25 alice@example.com bob@plain.test "signed chroot=$chroot" || fail "SMTP from alice, chroot=$chroot"
  if f=$(python3 "$py" wait-file "$mailnames/plain.test/bob/Maildir/new" "signed chroot=$chroot"); then
    python3 "$py" dkim-verify "$f" example.com default "$(cat /tmp/example.com.pub)" &&
      ok "signed through the socket with smtpd chroot=$chroot" || fail "not signed with smtpd chroot=$chroot"
  else fail "alice's message did not land, chroot=$chroot"; fi
done
postconf -F "smtp/inet/chroot=$smtp_chroot"; postfix reload >/dev/null 2>&1
# The host's own programs (pickup) still get their mail signed.
printf 'From: <alice@example.com>\nTo: <bob@plain.test>\nSubject: from sendmail\n\nHello.\n' |
  /usr/sbin/sendmail -f alice@example.com bob@plain.test || fail "sendmail"
if f=$(python3 "$py" wait-file "$mailnames/plain.test/bob/Maildir/new" "from sendmail"); then
  python3 "$py" dkim-verify "$f" example.com default "$(cat /tmp/example.com.pub)" &&
    ok "mail from the host's own programs is signed" || fail "mail through sendmail is not signed"
else fail "the sendmail message did not land"; fi

# --- a redirect forwards ---
if [ -z "${no_deliver:-}" ]; then
  bw boxwarden --add-redirect --domain-name=plain.test --mailname=carol --redirect-email=bob@plain.test
  python3 "$py" send 25 outside@other.test carol@plain.test "for carol" || fail "SMTP to carol"
  python3 "$py" wait-file "$mailnames/plain.test/bob/Maildir/new" "for carol" >/dev/null &&
    ok "a redirect forwards" || fail "carol's redirect did not reach bob"
else
  skip "redirect (needs boxwarden-deliver)"
fi

# --- TLS and SMTP AUTH ---
python3 "$py" starttls-smtp 25 && ok "STARTTLS on port 25" || fail "STARTTLS on port 25"
python3 "$py" starttls-imap && ok "STARTTLS in IMAP" || fail "STARTTLS in IMAP"
python3 "$py" auth-submission alice@example.com alice-pw && ok "SMTP AUTH on submission" || fail "SMTP AUTH on submission"
python3 "$py" auth-submission alice@example.com wrong-pw && fail "SMTP AUTH accepts a wrong password"
# A login sends as its own addresses and its aliases, and as nothing else:
# not another domain hosted here, not another mailbox, not an outside one.
panel "INSERT INTO mail_aliases (mn_id, alias) VALUES (1, 'al');"
bw boxwarden --add-alias --domain-name=example.com --mailname=alice --alias=al
while read -r sender expected; do
  if reply=$(python3 "$py" submission-sender alice@example.com alice-pw "$sender"); then got=accepted; else got=refused; fi
  [ "$got" = "$expected" ] && ok "alice on submission: MAIL FROM $sender $got" ||
    fail "alice on submission: MAIL FROM $sender $got, not $expected: $reply"
done <<'EOS'
alice@example.com accepted
Alice@Example.COM accepted
al@example.com accepted
bob@plain.test refused
carol@plain.test refused
someone@example.com refused
alice@other.test refused
EOS

# --- IMAP service control through the courier-imap script ---
grep -q 'boxwarden-setup: Courier-IMAP actions on Dovecot' /etc/init.d/courier-imap || fail "no courier-imap script"
boxwarden --stop-service --mail-component=imap || fail "--stop-service imap"
python3 "$py" port-closed 143 && ok "--stop-service imap stops Dovecot" || fail "IMAP still listens after --stop-service"
[ "$(boxwarden --status-service --mail-component=imap)" = "imap is stopped" ] || fail "--status-service after stop"
boxwarden --start-service --mail-component=imap || fail "--start-service imap"
python3 "$py" wait-port 143 && ok "--start-service imap starts Dovecot" || fail "IMAP does not listen after --start-service"
[ "$(boxwarden --status-service --mail-component=imap)" = "imap is running" ] && ok "--status-service tells" ||
  fail "--status-service after start"

# --- a second set-up changes nothing ---
[ -n "${no_deliver:-}" ] && postconf -e virtual_transport=lmtp:unix:private/boxwarden  # the test's own change, undone
out=$(boxwarden-setup "${tls[@]}") || fail "second boxwarden-setup"
[ "$(tail -1 <<<"$out")" = "boxwarden-setup: nothing changed" ] && ok "a second boxwarden-setup changes nothing" ||
  fail "second boxwarden-setup: $out"

. "$here/mail_host_admin.sh"

/etc/init.d/postfix stop >/dev/null 2>&1; /etc/init.d/dovecot stop >/dev/null 2>&1
/etc/init.d/opendkim stop >/dev/null 2>&1; "$scripts/panel-db.sh" stop >/dev/null 2>&1
[ "$failures" = 0 ] && echo "mail host test passed"
exit $((failures > 0))
