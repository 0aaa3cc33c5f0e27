#!/usr/bin/env bash
# The SPF check in smtpd_recipient_restrictions has two writers:
# boxwarden-setup adds it after the relay checks, and boxwarden's relay
# settings (--set-mail-params) rewrite the list and keep it. Either order
# ends with the check once, after the relay checks, and a rerun of either
# changes nothing more. The user set-up makes for the service reads the SPF
# files and not the credentials database.
#
#   setup_order_test.sh BUILD_DIR        (inside scripts/sandbox.sh)
set -uo pipefail
[ "${BOXWARDEN_IN_SANDBOX:-}" = 1 ] || { echo "setup_order_test.sh: run inside scripts/sandbox.sh" >&2; exit 1; }
build=$(cd "$1" && pwd)
config=$(cd "$(dirname "$0")/../../config" && pwd)
policy="check_policy_service unix:private/boxwarden_spf"
no_relay="check_client_access pcre:/var/spool/postfix/tavro/no_relay.re"
failures=0
passed=0
expect() {  # expect WHAT WANTED
  local got
  got=$(postconf -h smtpd_recipient_restrictions)
  if [ "$got" = "$2" ]; then passed=$((passed + 1)); else
    echo "FAIL: $1: smtpd_recipient_restrictions = $got; want $2" >&2; failures=$((failures + 1)); fi
}
setup() { "$build/src/boxwarden-setup" "--config-dir=$config" >/dev/null || { echo "FAIL: boxwarden-setup" >&2; exit 1; }; }
mail_params() { "$build/src/boxwarden" --set-mail-params "$@" >/dev/null 2>&1 || { echo "FAIL: --set-mail-params $*" >&2; exit 1; }; }

# --set-mail-params restarts the IMAP server (Dovecot, through the script
# set-up installs), and Debian's Dovecot names a certificate of its own that
# its installation makes; the host's copy may lack it.
if [ ! -e /etc/dovecot/private/dovecot.pem ]; then
  install -d -m 0700 /etc/dovecot/private
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=dovecot.test \
    -keyout /etc/dovecot/private/dovecot.key -out /etc/dovecot/private/dovecot.pem >/dev/null 2>&1
fi

# Set-up first (on a list that is empty, as on a fresh host), relay settings after.
setup
expect "set-up on an empty list" "permit_mynetworks, permit_sasl_authenticated, $policy"
mail_params --smtpauth
expect "--set-mail-params --smtpauth after set-up" \
  "permit_mynetworks, $no_relay, permit_sasl_authenticated, reject_unauth_destination, $policy"
setup
mail_params --smtpauth
expect "both again" "permit_mynetworks, $no_relay, permit_sasl_authenticated, reject_unauth_destination, $policy"

as_spf() { setpriv --reuid=boxwarden-spf --regid=boxwarden-spf --clear-groups "$@"; }
"$build/src/boxwarden" --update-spf --spf-behavior=3 --spf-rules=ip4:192.0.2.20 >/dev/null || echo "FAIL: --update-spf" >&2
if as_spf cat /etc/kvo-spf/spfbehavior /etc/kvo-spf/spfrules >/dev/null && ! as_spf cat /var/spool/postfix/tavro/passwd.db >/dev/null 2>&1 &&
   [ "$(getent passwd boxwarden-spf | cut -d: -f7)" = /usr/sbin/nologin ]; then passed=$((passed + 1)); else
  echo "FAIL: boxwarden-spf reads passwd.db, cannot read the SPF files, or can log in" >&2; failures=$((failures + 1)); fi

# Relay settings first, set-up after.
postconf -X smtpd_recipient_restrictions
mail_params
expect "--set-mail-params alone" "permit_mynetworks, $no_relay, reject_unauth_destination"
setup
expect "set-up after --set-mail-params" "permit_mynetworks, $no_relay, reject_unauth_destination, $policy"
mail_params --relayclient
expect "open relay keeps the check" "permit, $no_relay, reject, $policy"
out=$("$build/src/boxwarden-setup" "--config-dir=$config")
grep -qx "spf policy: SPF checked after the relay checks" <<<"$out" && passed=$((passed + 1)) ||
  { echo "FAIL: a rerun of set-up changed the SPF step: $out" >&2; failures=$((failures + 1)); }

/etc/init.d/dovecot stop >/dev/null 2>&1
echo "$passed passed, $failures failed"
[ "$failures" = 0 ]
