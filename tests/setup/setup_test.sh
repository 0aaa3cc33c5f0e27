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
# run_wrapped TOOL BODY: a run with TOOL replaced by a script of BODY, which
# finds the real tool at /tmp/NAME.real.
run_wrapped() {
  local name
  name=$(basename "$1")
  cp "$1" "/tmp/$name.real"
  printf '#!/bin/sh\n%s\n' "$2" > "/tmp/$name.wrapper"
  chmod +x "/tmp/$name.wrapper"
  mount --bind "/tmp/$name.wrapper" "$1"
  run
  umount "$1"
}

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
run_wrapped /usr/sbin/postconf '
for a in "$@"; do [ "$a" = -e ] && { echo "postconf: fatal: injected failure" >&2; exit 1; }; done
exec /tmp/postconf.real "$@"'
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
  [[ $line =~ ^(boxwarden-setup|user|spf\ user|spf\ policy|directories|tables|credentials|postfix\ main\.cf|postfix\ master\.cf|sender\ login|dovecot|tls|courier-imap|opendkim|reload):\  ]] ||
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
    "--tls-cert=/nonexistent --tls-key=/etc/ssl/private/bw-test.key" "--no-such-option" \
    "--dns" "--check --remove" "--dns=a/../b.test" "--dns=-x.test" "--restore=/nonexistent" "--backup=/"; do
  # shellcheck disable=SC2086
  run $args
  [ "$status" = 1 ] || fail "$args: status $status"
  [ "$(fingerprint)" = "$before" ] || fail "$args changed something"
done

# --- the signer's socket and the sender check ---
[ "$(stat -c '%U %G %a' /var/spool/postfix/opendkim)" = "opendkim postfix 2750" ] || fail "the signer's socket directory"
grep -qx 'Socket[[:space:]]*local:/var/spool/postfix/opendkim/opendkim.sock' /etc/opendkim.conf || fail "OpenDKIM's Socket"
[ "$(postconf -h smtpd_milters)" = unix:opendkim/opendkim.sock ] || fail "smtpd_milters: $(postconf -h smtpd_milters)"
postconf -M submission/inet | grep -q 'smtpd_sender_restrictions=reject_sender_login_mismatch,' ||
  fail "submission does not check the sender against the login"
[ "$(postconf -h smtpd_sender_login_maps)" != "" ] || fail "no smtpd_sender_login_maps"
# A host set up before: the signer on TCP and submission without the check.
postconf -e 'smtpd_milters = inet:localhost:8891' 'non_smtpd_milters = inet:localhost:8891'
postconf -M "submission/inet=submission inet n - n - - smtpd -o syslog_name=postfix/submission -o smtpd_tls_security_level=encrypt -o smtpd_sasl_auth_enable=yes -o smtpd_client_restrictions=permit_sasl_authenticated,reject -o smtpd_relay_restrictions=permit_sasl_authenticated,reject"
run --tls-cert=/etc/ssl/certs/bw-test.pem --tls-key=/etc/ssl/private/bw-test.key
[ "$status" = 0 ] || fail "the run over an earlier set-up exited $status: $out"
[ "$(postconf -h smtpd_milters),$(postconf -h non_smtpd_milters)" = "unix:opendkim/opendkim.sock,unix:opendkim/opendkim.sock" ] ||
  fail "the TCP signer was not replaced: $(postconf -h smtpd_milters)"
postconf -M submission/inet | grep -q 'reject_sender_login_mismatch' || fail "an earlier submission entry did not get the check"

# --- entries a local user made, or swaps, are refused and never repaired ---
# /var/lock stands for Debian's world-writable /run/lock. A directory of
# nobody's there is swapped for a link to a root file right after the script
# looks at it (stat): the race a check-then-chmod would lose.
chmod 1777 /var/lock
rm -rf /var/lock/files
install -d -o nobody -m 0700 /var/lock/files
install -m 0600 /dev/null /etc/victim
run_wrapped /usr/bin/stat '
/tmp/stat.real "$@"; rc=$?
case "$*" in
  */var/lock/files) if [ ! -L /var/lock/files ]; then rm -rf /var/lock/files; ln -s /etc/victim /var/lock/files; fi ;;
esac
exit $rc'
[ "$status" = 1 ] || fail "a swapped lock directory gave status $status: $out"
grep -q '^boxwarden-setup: directories: /var/lock/files ' <<<"$out" || fail "no error naming /var/lock/files: $out"
[ "$(stat -c '%U %a' /etc/victim)" = "root 600" ] || fail "the link's target was changed: $(stat -c '%U %a' /etc/victim)"
# Without the swap: refused because it is nobody's, and left as it is.
rm -f /var/lock/files
install -d -o nobody -m 0700 /var/lock/files
run
[ "$status" = 1 ] || fail "a lock directory of nobody's gave status $status"
grep -qF 'directories: /var/lock/files is owned by nobody, not root; left alone' <<<"$out" ||
  fail "no refusal naming the owner: $out"
[ "$(stat -c '%U %a' /var/lock/files)" = "nobody 700" ] || fail "nobody's directory was repaired"
rm -rf /var/lock/files
run
[ "$status" = 0 ] || fail "the run after the user's directory went exited $status: $out"
[ "$(stat -c '%U %G %a' /var/lock/files)" = "root root 755" ] || fail "the lock directory was not made root's"
# A file the script writes, in a directory others can write: refused.
chmod 0777 /etc/dovecot/conf.d
run
chmod 0755 /etc/dovecot/conf.d
[ "$status" = 1 ] && grep -qF '/etc/dovecot/conf.d (above /etc/dovecot/conf.d/90-boxwarden.conf) can be changed by others than root' <<<"$out" ||
  fail "an install into a directory others can write was not refused: $out"

# --- a host whose Postfix has no main.cf ("No configuration") gets Debian's ---
rm -f /etc/postfix/main.cf
run --dry-run
[ "$status" = 0 ] && [ ! -e /etc/postfix/main.cf ] || fail "dry run without main.cf: $status, or it made one"
grep -qF "would create /etc/postfix/main.cf as Debian's Internet Site configuration" <<<"$out" ||
  fail "dry run without main.cf does not say it would make one: $out"
run
[ "$status" = 0 ] || fail "run without main.cf exited $status: $out"
[ -n "$(postconf -h myhostname)" ] && postconf -h mydestination | grep -q localhost ||
  fail "the main.cf made has no host name or mydestination"
[ "$(postconf -h virtual_transport)" = lmtp:unix:private/boxwarden ] || fail "the run without main.cf did not go on"

[ "$failures" = 0 ] && echo "setup tests passed"
exit $((failures > 0))
