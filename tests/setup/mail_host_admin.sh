# shellcheck shell=bash
# Sourced by mail_host_test.sh once the host serves mail: the administrator's
# commands of boxwarden-setup on that host, with the servers running.

# --- --check: green, then red naming what stopped ---
if out=$(boxwarden-setup --check 2>&1) && ! grep -q FAILED <<<"$out"; then ok "--check passes on the set-up host"
else fail "--check on the set-up host: $out"; fi
/etc/init.d/dovecot stop >/dev/null 2>&1
if out=$(boxwarden-setup --check 2>&1); then fail "--check passes with Dovecot stopped"
elif grep -q '^dovecot: FAILED: not running' <<<"$out"; then ok "--check fails and names Dovecot once it is stopped"
else fail "--check does not name Dovecot: $out"; fi
before=$(postconf -n; postconf -M)
transport=$(postconf -h virtual_transport)
postconf -e virtual_transport=virtual
out=$(boxwarden-setup --check 2>&1) && fail "--check passes with virtual_transport changed"
grep -q '^postfix main.cf: FAILED: .*virtual_transport' <<<"$out" && ok "--check names a drifted setting" ||
  fail "--check does not name virtual_transport: $out"
postconf -e "virtual_transport=$transport"
[ "$(postconf -n; postconf -M)" = "$before" ] || fail "--check changed main.cf or master.cf"
boxwarden --start-service --mail-component=imap || fail "--start-service imap"
python3 "$py" wait-port 143 || fail "IMAP does not listen again"

# --- --dns: the DKIM record is the key's public half, and verifies mail ---
dns=$(boxwarden-setup --dns example.com) || fail "--dns example.com"
p=$(sed -n 's/^default\._domainkey\.example\.com\. IN TXT //p' <<<"$dns" | tr -d '" ' | sed 's/.*;p=//')
[ "$p" = "$(cat /tmp/example.com.pub)" ] && ok "--dns gives the DKIM record of the domain's key" ||
  fail "--dns DKIM record: $dns"
for record in "example.com. IN MX 10 " 'example.com. IN TXT "v=spf1 ' '_dmarc.example.com. IN TXT "v=DMARC1'; do
  grep -qF "$record" <<<"$dns" || fail "--dns lacks $record"
done
boxwarden-setup --dns '../../etc' >/dev/null 2>&1 && fail "--dns takes a path"

# --- --backup, a wipe, --restore: mail, IMAP and signing work again ---
boxwarden-setup --backup /root/boxwarden-backup.tgz >/dev/null || fail "--backup"
[ "$(stat -c %a /root/boxwarden-backup.tgz)" = 600 ] || fail "the backup is readable by others"
rm -rf /var/spool/postfix/tavro /var/qmail/mailnames /etc/domainkeys/* /var/lib/boxwarden \
  /etc/ssl/private/boxwarden-test.key /etc/dovecot/conf.d/9*-boxwarden*.conf
if out=$(boxwarden-setup --restore /root/boxwarden-backup.tgz 2>&1); then ok "--restore"
else fail "--restore: $out"; fi
python3 "$py" imap-sees alice@example.com alice-pw "first message" && ok "after --restore, IMAP logs in and sees the old mail" ||
  fail "after --restore, IMAP does not see the old mail"
python3 "$py" send 25 alice@example.com bob@plain.test "after restore" || fail "SMTP after --restore"
if f=$(python3 "$py" wait-file "$mailnames/plain.test/bob/Maildir/new" "after restore"); then
  python3 "$py" dkim-verify "$f" example.com default "$p" && ok "after --restore, mail lands and is signed" ||
    fail "after --restore, no valid DKIM signature"
else fail "after --restore, mail does not land"; fi
printf 'etc/passwd\n' > /tmp/evil.list
tar -czf /tmp/evil.tgz -C / -T /tmp/evil.list 2>/dev/null
boxwarden-setup --restore /tmp/evil.tgz >/dev/null 2>&1 && fail "--restore takes an archive naming /etc/passwd"

# --- the removal: the host's own virtual(8) delivery back, OpenDKIM starts ---
remove=${BOXWARDEN_REMOVE:-boxwarden-setup --remove}
$remove >/tmp/remove.log 2>&1 || fail "$remove: $(tail -3 /tmp/remove.log)"
leftover=$(postconf -n | grep -v ^myhostname | grep -e boxwarden -e tavro; postconf -M | grep boxwarden)
[ -z "$leftover" ] && ok "$remove leaves no setting of boxwarden in Postfix" || fail "$remove left: $leftover"
[ "$(postconf -h virtual_mailbox_domains)" = old.test ] || fail "$remove did not put back virtual_mailbox_domains"
grep -q 'opendkim-sign.lua' /etc/opendkim.conf && fail "$remove left OpenDKIM's SetupPolicyScript"
/etc/init.d/opendkim restart >/dev/null 2>&1 && ok "OpenDKIM starts after $remove" || fail "OpenDKIM does not start after $remove"
/etc/init.d/postfix reload >/dev/null 2>&1
python3 "$py" send 25 outside@other.test old@old.test "to the old domain" || fail "SMTP to old.test"
python3 "$py" wait-file /var/mail/vhosts/old.test/old/new "to the old domain" >/dev/null &&
  ok "after $remove the host delivers with virtual(8) as before" ||
  fail "no delivery with virtual(8) after $remove: $(postqueue -p | tail -4; tail -5 /var/log/postfix.log 2>/dev/null)"
[ -d "$mailnames/example.com/alice/Maildir" ] && [ -e /var/spool/postfix/tavro/passwd.db ] ||
  fail "$remove lost mail homes or passwd.db"
