#!/usr/bin/env bash
# Builds the Debian package with cpack, checks it with lintian, installs it
# with dpkg inside the sandbox (whose /usr and /var are throw-away overlays),
# runs the installed programs, purges the package and checks that none of
# its files is left, and that mail homes, keys and passwd.db are.
#
#   package_test.sh BUILD_DIR
# cpack runs outside the sandbox: its install step writes a manifest into the
# build directory, which is read-only in there. It writes nothing else
# outside the scratch directory below.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sandbox=$here/../../scripts/sandbox.sh

if [ "${1:-}" != --inside ]; then
  build=$(cd "$1" && pwd)
  scratch=$(mktemp -d "$build/package-test.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  # CPack's DEB generator runs these; a missing one fails it with a message
  # far from the cause, so name it here.
  for tool in cpack file dpkg-shlibdeps dpkg-deb strip; do
    command -v "$tool" >/dev/null || { echo "FAIL: cpack needs '$tool', which is not installed" >&2; exit 1; }
  done
  out=$(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch" 2>&1) ||
    { printf 'FAIL: cpack\n%s\n' "$out" >&2; exit 1; }
  deb=$(ls "$scratch"/boxwarden_*.deb)
  # lintian only reads the package. Any error or warning fails; overrides
  # would be listed in the README with their reasons (there are none).
  tags=$(lintian --fail-on error,warning "$deb" 2>&1) || { echo "FAIL: lintian: $tags" >&2; exit 1; }
  tags=$(grep -v 'running with root privileges' <<<"$tags" || true)
  [ -z "$tags" ] || { echo "FAIL: lintian: $tags" >&2; exit 1; }
  "$sandbox" "$here/package_test.sh" --inside "$deb"
  exit
fi

deb=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
# Runs a dpkg command quietly, showing its output only when it fails.
quiet() { local out; out=$("$@" 2>&1) || { echo "$out" >&2; return 1; }; }

dpkg-deb -f "$deb" Depends | grep -qw postfix || fail "package does not depend on postfix"
dpkg-deb -f "$deb" Depends | grep -qw libmariadb3 || fail "package does not depend on the libraries it links"
for p in postfix-pcre postfix-sqlite ssl-cert libspf2-2; do dpkg-deb -f "$deb" Depends | grep -qw "$p" || fail "no Depends on $p"; done
# boxwarden-deliver handles the deliverquota line itself.
dpkg-deb -f "$deb" Depends | grep -qw maildrop && fail "Depends on maildrop"
[ "$(dpkg-deb -f "$deb" Recommends)" = "dovecot-imapd, dovecot-sqlite, opendkim" ] || fail "Recommends"
# The installation creates popuser, the directories and passwd.db, and
# changes no mail server setting.
userdel popuser 2>/dev/null || true; groupdel popuser 2>/dev/null || true
umount /var/qmail /etc/kvo 2>/dev/null || true; rm -rf /var/qmail /etc/kvo
mail_settings() { postconf -n; postconf -M; cat /etc/dovecot/dovecot.conf /etc/opendkim.conf 2>/dev/null; ls /etc/dovecot/conf.d /etc/init.d; }
settings_before=$(mail_settings | md5sum)
# man-db's trigger would rebuild the whole manual index; not this test's business.
rm -f /var/lib/man-db/auto-update
# A slim image's dpkg skips manual pages and documents; every file of the
# package is to be installed here (these are the sandbox's copies).
sed -i '/^path-exclude/d;/^path-include/d' /etc/dpkg/dpkg.cfg.d/* 2>/dev/null || true
quiet dpkg -i "$deb" || fail "dpkg -i"
files=$(dpkg-query -L boxwarden)
getent passwd popuser >/dev/null || fail "the installation made no popuser"
getent passwd boxwarden-spf >/dev/null || fail "the installation made no boxwarden-spf user"
[ -d /var/qmail/mailnames ] && [ -d /etc/kvo ] || fail "the installation made no directories"
[ -f /var/spool/postfix/tavro/passwd.db ] || fail "the installation made no passwd.db"
[ "$(mail_settings | md5sum)" = "$settings_before" ] || fail "the installation changed a mail server setting"
[ -x /usr/sbin/boxwarden-setup ] || fail "no /usr/sbin/boxwarden-setup"
for page in boxwarden-setup boxwarden-authdb boxwarden-deliver boxwarden-spf; do
  [ "$(man -w $page)" = "/usr/share/man/man8/$page.8.gz" ] || fail "man -w $page"
done
boxwarden-setup --dry-run >/dev/null || fail "the installed boxwarden-setup --dry-run"

[ "$(command -v boxwarden)" = /usr/sbin/boxwarden ] || fail "boxwarden is not /usr/sbin/boxwarden"
[ -x /usr/sbin/boxwarden-authdb ] || fail "no /usr/sbin/boxwarden-authdb"
[ -x /usr/sbin/boxwarden-deliver ] || fail "no /usr/sbin/boxwarden-deliver"
[ -f /usr/share/boxwarden/postfix-master.cf ] || fail "no master.cf entry for boxwarden-setup"
# The bounce program, at the path the aliases table names, bounces with its text.
out=$(/usr/lib/tavro-9.0/bouncemessage "gone away" </dev/null) && fail "bouncemessage delivered"
[ "$out" = "5.1.1 gone away" ] || fail "bouncemessage said: $out"
# The delivery step refuses root, as Postfix never runs it so.
out=$(/usr/sbin/boxwarden-deliver a@b.test c@d.test </dev/null 2>&1) && fail "boxwarden-deliver ran as root"
[ "${out%% *}" = 4.3.0 ] || fail "boxwarden-deliver as root: $out"
# So does the SPF policy service, which spawn(8) runs as boxwarden-spf.
/usr/sbin/boxwarden-spf </dev/null >/dev/null 2>&1 && fail "boxwarden-spf ran as root"
[ "$(man -w boxwarden)" = /usr/share/man/man8/boxwarden.8.gz ] || fail "man -w boxwarden"
[ -f /usr/share/bash-completion/completions/boxwarden ] || fail "no bash completion"
commands=$(boxwarden --help-commands) || fail "--help-commands"
grep -q -- '--add-domain' <<<"$commands" || fail "--help-commands does not list --add-domain"
# A real command on the sandbox's Postfix configuration, read back.
boxwarden --set-max-letter-size --size=2048000 || fail "--set-max-letter-size"
[ "$(boxwarden --get-max-letter-size)" = 2048000 ] || fail "--get-max-letter-size"
[ "$(postconf -h message_size_limit)" = 2048000 ] || fail "main.cf not changed"

# What purge must keep: a mail home, a key and the credentials database.
mkdir -p /var/qmail/mailnames/example.com/alice/Maildir/new /etc/domainkeys/example.com
echo mail > /var/qmail/mailnames/example.com/alice/Maildir/new/1
echo key > /etc/domainkeys/example.com/default
db_sum=$(md5sum < /var/spool/postfix/tavro/passwd.db)
quiet dpkg --purge boxwarden || fail "dpkg --purge"
[ -f /var/qmail/mailnames/example.com/alice/Maildir/new/1 ] || fail "purge removed a mail home"
[ -f /etc/domainkeys/example.com/default ] || fail "purge removed a key"
[ "$(md5sum < /var/spool/postfix/tavro/passwd.db)" = "$db_sum" ] || fail "purge changed passwd.db"
dpkg-query -W boxwarden >/dev/null 2>&1 && fail "package still known to dpkg"
while IFS= read -r path; do
  [ -d "$path" ] && continue  # directories shared with other packages stay
  [ -e "$path" ] || [ -L "$path" ] && fail "left after purge: $path"
done <<<"$files"
[ ! -e /usr/share/doc/boxwarden ] || fail "left after purge: /usr/share/doc/boxwarden"
exit 0
