#!/usr/bin/env bash
# boxwarden-setup on the sandbox's copy of this machine (Postfix, Dovecot and
# OpenDKIM installed, nothing of boxwarden's set up): a dry run changes
# nothing, a run sets everything up, a second run changes nothing and says
# so, a failing step stops the run and a rerun continues, and what belongs to
# others (an existing passwd.db, a real Courier-IMAP script, the host's
# routing) is left alone.
#
#   setup_test.sh BUILD_DIR        (inside scripts/sandbox.sh)
set -uo pipefail
[ "${BOXWARDEN_IN_SANDBOX:-}" = 1 ] || { echo "setup_test.sh: run inside scripts/sandbox.sh" >&2; exit 1; }
build=$(cd "$1" && pwd)
config=$(cd "$(dirname "$0")/../../config" && pwd)
setup=("$build/src/boxwarden-setup" "--config-dir=$config")
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# Everything the set-up may change, with owners, modes and contents.
fingerprint() {
  {
    postconf -n; postconf -M; getent passwd popuser opendkim; getent group popuser
    cat /etc/opendkim.conf
    find /etc/dovecot /etc/init.d /var/spool/postfix/tavro /var/qmail /etc/domainkeys /etc/kvo \
      /etc/kvo-spf /opt/kvo /var/lock/files -printf '%p %m %u %g %s %T@\n' 2>/dev/null | sort
  } | md5sum
}
run() { out=$("${setup[@]}" "$@" 2>&1); status=$?; }

# A host without boxwarden's user, directories and tables.
userdel popuser 2>/dev/null; groupdel popuser 2>/dev/null
umount /var/qmail /etc/domainkeys /etc/kvo 2>/dev/null
rm -rf /var/qmail /etc/domainkeys /etc/kvo /var/spool/postfix/tavro /var/lock/files
postconf -e 'mynetworks = 127.0.0.0/8 10.9.9.0/24'

# --- a dry run ---
before=$(fingerprint)
run --dry-run
[ "$status" = 0 ] || fail "dry run exited $status: $out"
[ "$(fingerprint)" = "$before" ] || fail "the dry run changed something"
for word in "would create the system user popuser" "would create /var/qmail/mailnames" \
    "would set virtual_transport" "would set the master.cf entry boxwarden/unix" \
    "would install /etc/dovecot/conf.d/90-boxwarden.conf" "would install /etc/init.d/courier-imap" \
    "would add opendkim to the group popuser" "dry run: none made"; do
  grep -qF "$word" <<<"$out" || fail "dry run does not say: $word"
done

# --- a failing step stops the run; a rerun continues ---
cp /usr/sbin/postconf /tmp/postconf.real
cat > /tmp/postconf.failing <<'EOW'
#!/bin/sh
for a in "$@"; do [ "$a" = -e ] && { echo "postconf: fatal: injected failure" >&2; exit 1; }; done
exec /tmp/postconf.real "$@"
EOW
chmod +x /tmp/postconf.failing
mount --bind /tmp/postconf.failing /usr/sbin/postconf
run
umount /usr/sbin/postconf
[ "$status" = 1 ] || fail "a failing postconf gave status $status"
grep -q '^boxwarden-setup: postfix main.cf: failed to set ' <<<"$out" || fail "no error line naming the step: $out"
grep -qF "injected failure" <<<"$out" || fail "the tool's own message is not shown"
getent passwd popuser >/dev/null || fail "the steps before the failure were undone"
[ -d /var/qmail/mailnames ] || fail "the directories step did not stay done"
[ -e /etc/dovecot/conf.d/90-boxwarden.conf ] && fail "a step after the failure ran"

# --- an existing passwd.db is never replaced ---
echo "not a database, the admin's own" > /var/spool/postfix/tavro/passwd.db
# --- a real Courier-IMAP script is never replaced ---
printf '#!/bin/sh\n# Courier-IMAP\nexit 0\n' > /etc/init.d/courier-imap
chmod 755 /etc/init.d/courier-imap
courier_before=$(md5sum < /etc/init.d/courier-imap)

# --- the real run ---
run
[ "$status" = 0 ] || fail "the run exited $status: $out"
while IFS= read -r line; do
  [[ $line =~ ^(boxwarden-setup|user|directories|tables|credentials|postfix\ main\.cf|postfix\ master\.cf|dovecot|tls|courier-imap|opendkim|reload):\  ]] ||
    fail "not a step line: $line"
done <<<"$out"
[ "$(id -nG opendkim | tr ' ' '\n' | grep -cx popuser)" = 1 ] || fail "opendkim not in the group popuser"
[ "$(getent passwd popuser | cut -d: -f7)" = /usr/sbin/nologin ] || fail "popuser can log in"
[ "$(stat -c '%U %a' /var/qmail/mailnames)" = "root 755" ] || fail "mail names directory owner or mode"
for t in virtual virtual_domains vmailbox aliases blacklists; do
  [ -e "/var/spool/postfix/tavro/$t.db" ] || fail "no table $t"
done
grep -q "the admin's own" /var/spool/postfix/tavro/passwd.db || fail "an existing passwd.db was replaced"
[ "$(md5sum < /etc/init.d/courier-imap)" = "$courier_before" ] || fail "Courier's own script was replaced"
grep -q "courier-imap: /etc/init.d/courier-imap is Courier's own, left alone" <<<"$out" || fail "no word on Courier's script"
[ "$(postconf -h virtual_transport)" = lmtp:unix:private/boxwarden ] || fail "virtual_transport"
[ "$(postconf -h boxwarden-pipe_destination_recipient_limit)" = 1 ] || fail "recipient limit of the fallback"
[ "$(postconf -h virtual_uid_maps)" = "static:$(id -u popuser)" ] || fail "virtual_uid_maps"
[ "$(postconf -h mynetworks)" = "127.0.0.0/8 10.9.9.0/24" ] || fail "the host's mynetworks changed"
[ "$(postconf -h smtp_dns_support_level)" = "" ] || fail "a sandbox-only setting was applied"
postconf -M boxwarden/unix | grep -q 'spawn user=popuser argv=/usr/sbin/boxwarden-deliver --lmtp$' || fail "master.cf entry"
postconf -M boxwarden-pipe/unix | grep -q 'argv=/usr/sbin/boxwarden-deliver ${sender} ${recipient}$' ||
  fail "master.cf entry of the fallback"
grep -q '^KeyTable' /etc/opendkim.conf || fail "OpenDKIM has no key table"
doveconf -n >/dev/null 2>&1 || fail "Dovecot does not read its configuration: $(doveconf -n 2>&1 | tail -2)"
[ "$(doveconf -h mail_location)" = "maildir:~/Maildir" ] || fail "Dovecot does not read the drop-in"
[ "$(postconf -h smtpd_tls_security_level)" = "$(postconf -dh smtpd_tls_security_level)" ] ||
  fail "TLS changed without a certificate"
grep -q '^tls: no certificate given' <<<"$out" || fail "no word on the missing certificate"

# --- a second run changes nothing and says so ---
after=$(fingerprint)
run
[ "$status" = 0 ] || fail "second run exited $status: $out"
[ "$(fingerprint)" = "$after" ] || fail "the second run changed something"
[ "$(tail -1 <<<"$out")" = "boxwarden-setup: nothing changed" ] || fail "second run does not say nothing changed: $out"
grep -q '^reload: nothing changed' <<<"$out" || fail "second run reloads"

# --- with a certificate: TLS in Postfix and Dovecot, submission with AUTH ---
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=mail.example.test \
  -keyout /etc/ssl/private/bw-test.key -out /etc/ssl/certs/bw-test.pem >/dev/null 2>&1
run --tls-cert=/etc/ssl/certs/bw-test.pem --tls-key=/etc/ssl/private/bw-test.key
[ "$status" = 0 ] || fail "TLS run exited $status: $out"
[ "$(postconf -h smtpd_tls_cert_file)" = /etc/ssl/certs/bw-test.pem ] || fail "smtpd_tls_cert_file"
[ "$(doveconf -h ssl_cert | head -1)" != "" ] || fail "Dovecot has no certificate"
postconf -M submission/inet | grep -q 'smtpd_sasl_auth_enable=yes' || fail "no submission with AUTH"
run --tls-cert=/etc/ssl/certs/bw-test.pem --tls-key=/etc/ssl/private/bw-test.key
[ "$(tail -1 <<<"$out")" = "boxwarden-setup: nothing changed" ] || fail "second TLS run changed something: $out"

# --- refused arguments change nothing ---
before=$(fingerprint)
for args in "--tls-cert=/etc/ssl/certs/bw-test.pem" "--tls-cert=relative.pem --tls-key=/etc/ssl/private/bw-test.key" \
    "--tls-cert=/nonexistent --tls-key=/etc/ssl/private/bw-test.key" "--no-such-option"; do
  # shellcheck disable=SC2086
  run $args
  [ "$status" = 1 ] || fail "$args: status $status"
  [ "$(fingerprint)" = "$before" ] || fail "$args changed something"
done

[ "$failures" = 0 ] && echo "setup tests passed"
exit $((failures > 0))
