# shellcheck shell=bash
# Sourced by boxwarden-setup: what the set-up needs before its steps (a
# main.cf where Postfix has none, Debian's snakeoil pair when no certificate
# is given), the record of what each setting was before the set-up first
# changed it, and --remove, which puts those settings back.
#
# The record (/var/lib/boxwarden/setup.record) is written by the primitives
# the steps change things with (set_main, add_list_element, set_master,
# set_keyword, install_file), once per setting and before its first change,
# so a setting any step adds is put back without code of its own here.
# Lines are tab-separated:
#   main     NAME  set VALUE | unset        a main.cf parameter
#   master   NAME/TYPE  set LINE | unset    a master.cf entry
#   keyword  FILE  KEY  set LINE | unset    the active lines of a keyword
#   file     PATH                           a file the set-up installed
#   tls      CERT  KEY                      the pair the last set-up used

record_path=/var/lib/boxwarden/setup.record
snakeoil_cert=/etc/ssl/certs/ssl-cert-snakeoil.pem
snakeoil_key=/etc/ssl/private/ssl-cert-snakeoil.key

# admin_mode NAME, admin_value NAME VALUE: the command of this run.
admin_mode() {
  [ "$run_mode" = setup ] || die "--$run_mode and --$1 do not go together"
  run_mode=$1
}
admin_value() {
  [ -n "$2" ] || die "--$1 needs a value"
  case "$2" in *[[:cntrl:]]*) die "--$1: control characters are refused" ;; esac
  admin_mode "$1"
  if [ "$1" = restore ]; then [ -f "$2" ] && [ -r "$2" ] || die "--restore: no readable file $2"; fi
  case "$1" in dns) dns_domain=$2 ;; backup) backup_file=$2 ;; restore) restore_file=$2 ;; esac
}

# record_put FIELD...: one line, only when a real set-up runs.
record_put() {
  [ "$run_mode" = setup ] && [ "$dry_run" = 0 ] || return 0
  mkdir -p -m 0755 "${record_path%/*}"
  local IFS=$'\t'
  printf '%s\n' "$*" >> "$record_path"
}

# recorded FIELD...: whether a line starts with these fields.
recorded() {
  [ -f "$record_path" ] || return 1
  local IFS=$'\t'
  awk -F'\t' -v want="$*" -v n=$# '
    { line = $1; for (i = 2; i <= n; i++) line = line "\t" $i; if (line == want) { found = 1; exit } }
    END { exit !found }' "$record_path"
}

record_main() {
  [ "$run_mode" = setup ] && [ "$dry_run" = 0 ] || return 0
  recorded main "$1" && return 0
  if [ -n "$(postconf -n "$1" 2>/dev/null)" ]; then record_put main "$1" set "$(postconf -nh "$1")"
  else record_put main "$1" unset; fi
}

record_master() {
  [ "$run_mode" = setup ] && [ "$dry_run" = 0 ] || return 0
  recorded master "$1" && return 0
  local line
  line=$(postconf -M "$1" 2>/dev/null) || line=
  if [ -n "$line" ]; then record_put master "$1" set "$line"; else record_put master "$1" unset; fi
}

record_keyword() {
  [ "$run_mode" = setup ] && [ "$dry_run" = 0 ] || return 0
  recorded keyword "$1" "$2" && return 0
  local lines line
  lines=$(awk -v k="$2" '$1 == k' "$1")
  [ -n "$lines" ] || { record_put keyword "$1" "$2" unset; return 0; }
  while IFS= read -r line; do record_put keyword "$1" "$2" set "$line"; done <<<"$lines"
}

record_file() {
  [ "$run_mode" = setup ] && [ "$dry_run" = 0 ] || return 0
  recorded file "$1" || record_put file "$1"
}

# record_tls: the pair this run used, for --check, --remove and --restore.
record_tls() {
  [ "$run_mode" = setup ] && [ "$dry_run" = 0 ] && [ -n "$tls_cert" ] || return 0
  if recorded tls "$tls_cert" "$tls_key"; then return 0; fi
  if [ -f "$record_path" ]; then
    local tmp
    tmp=$(mktemp "$record_path.XXXXXX")
    awk -F'\t' '$1 != "tls"' "$record_path" > "$tmp" && mv -f "$tmp" "$record_path"
  fi
  record_put tls "$tls_cert" "$tls_key"
}

# load_tls: with no pair given, the one the last set-up used.
load_tls() {
  [ -z "$tls_cert" ] && [ -f "$record_path" ] || return 0
  local line
  line=$(awk -F'\t' '$1 == "tls" { print $2 "\t" $3 }' "$record_path" | tail -1)
  [ -n "$line" ] || return 0
  IFS=$'\t' read -r tls_cert tls_key <<<"$line"
}

# default_tls: with no pair given, Debian's snakeoil pair (package ssl-cert),
# so STARTTLS and submission exist from the start.
default_tls() {
  [ -z "$tls_cert" ] || return 0
  load_tls
  [ -z "$tls_cert" ] || return 0
  if [ -r "$snakeoil_cert" ] && [ -r "$snakeoil_key" ]; then
    tls_cert=$snakeoil_cert tls_key=$snakeoil_key
    printf '%s: warning: no --tls-cert/--tls-key given: using the snakeoil pair %s, which no client trusts\n' \
      "$prog" "$snakeoil_cert" >&2
  fi
}

# --- a main.cf where Postfix has none ------------------------------------------

# What Debian's postinst makes for "Internet Site": its main.cf.debian, the
# TLS lines when the snakeoil pair exists, and the host's names.
write_internet_site() {
  local out=$1 fqdn domain
  fqdn=$(hostname --fqdn 2>/dev/null || true)
  case "$fqdn" in *.*) ;; *) fqdn=$(cat /etc/hostname 2>/dev/null || hostname) ;; esac
  case "$fqdn" in *.*) ;; *) fqdn=$fqdn.localdomain ;; esac
  domain=${fqdn#*.}
  {
    cat /usr/share/postfix/main.cf.debian
    [ -f "$snakeoil_key" ] && cat /usr/share/postfix/main.cf.tls
    printf '%s\n' "# Written by boxwarden-setup as Debian's \"Internet Site\" configuration." \
      "smtpd_relay_restrictions = permit_mynetworks permit_sasl_authenticated defer_unauth_destination" \
      "myhostname = $fqdn" "alias_maps = hash:/etc/aliases" "alias_database = hash:/etc/aliases" \
      "mydestination = \$myhostname, $fqdn, localhost.$domain, localhost" "relayhost =" \
      "mynetworks = 127.0.0.0/8 [::ffff:127.0.0.0]/104 [::1]/128" "mailbox_size_limit = 0" \
      "recipient_delimiter = +" "inet_interfaces = all" "inet_protocols = all"
    [ -f /etc/mailname ] && echo "myorigin = /etc/mailname"
  } > "$out"
  chmod 0644 "$out"
}
write_main_cf() {
  local tmp
  tmp=$(mktemp /etc/postfix/main.cf.XXXXXX) && write_internet_site "$tmp" && mv -f "$tmp" /etc/postfix/main.cf
}

step_main_cf() {
  begin "postfix main.cf"
  have /usr/sbin/postconf || fail_step "Postfix is not installed"
  if [ -e /etc/postfix/main.cf ]; then return 0; fi
  [ -r /usr/share/postfix/main.cf.debian ] || fail_step "no /etc/postfix/main.cf and no /usr/share/postfix/main.cf.debian"
  [ -e /etc/postfix/master.cf ] || change "create /etc/postfix/master.cf from Postfix's own" \
    install -m 0644 /usr/share/postfix/master.cf.dist /etc/postfix/master.cf
  change "create /etc/postfix/main.cf as Debian's Internet Site configuration (none was there)" write_main_cf
  [ -e /etc/aliases.db ] || change "build /etc/aliases.db" \
    sh -c '[ -e /etc/aliases ] || printf "postmaster:    root\n" > /etc/aliases; postalias /etc/aliases'
  finish
}

# --- --remove -----------------------------------------------------------------

# record_lines KIND: the record's lines of one kind, first change first.
record_lines() { awk -F'\t' -v k="$1" '$1 == k' "$record_path"; }

remove_main() {
  begin "postfix main.cf"
  local kind name state value
  while IFS=$'\t' read -r kind name state value; do
    if [ "$state" = set ]; then
      [ "$(postconf -nh "$name" 2>/dev/null)" = "$value" ] && [ -n "$(postconf -n "$name" 2>/dev/null)" ] && continue
      change "put back $name" postconf -e "$name = $value"
    else
      [ -z "$(postconf -n "$name" 2>/dev/null)" ] && continue
      change "remove $name" postconf -X "$name"
    fi
    reload_postfix=1
  done < <(record_lines main)
  finish "as before the set-up"
}

remove_master() {
  begin "postfix master.cf"
  local kind name state value
  while IFS=$'\t' read -r kind name state value; do
    if [ "$state" = set ]; then
      [ "$(postconf -M "$name" 2>/dev/null | squeeze)" = "$(printf '%s\n' "$value" | squeeze)" ] && continue
      change "put back the master.cf entry $name" postconf -M "$name=$value"
    elif [ -n "$(postconf -M "$name" 2>/dev/null)" ]; then
      change "remove the master.cf entry $name" postconf -MX "$name"
    else
      continue
    fi
    reload_postfix=1
  done < <(record_lines master)
  finish "as before the set-up"
}

# put_back_keyword FILE KEY LINES: the active lines of KEY become LINES (none
# when empty), where the first of them was.
put_back_keyword() {
  local file=$1 key=$2 tmp
  tmp=$(mktemp "$file.XXXXXX") || return 1
  # Through the environment: awk -v would read backslashes as escapes.
  BW_LINES=$3 awk -v k="$key" 'BEGIN { lines = ENVIRON["BW_LINES"] }
    $1 == k { if (!done && lines != "") print lines; done = 1; next }
    { print }
    END { if (!done && lines != "") print lines }' "$file" > "$tmp" &&
    chmod --reference="$file" "$tmp" && chown --reference="$file" "$tmp" && mv -f "$tmp" "$file" ||
    { rm -f "$tmp"; return 1; }
}

remove_keywords() {
  begin keywords
  local file key lines
  while IFS=$'\t' read -r file key; do
    [ -f "$file" ] || continue
    lines=$(awk -F'\t' -v f="$file" -v k="$key" '$1 == "keyword" && $2 == f && $3 == k && $4 == "set" {
              out = $5; for (i = 6; i <= NF; i++) out = out "\t" $i; print out }' "$record_path")
    [ "$(awk -v k="$key" '$1 == k' "$file")" = "$lines" ] && continue
    change "put back $key in $file" put_back_keyword "$file" "$key" "$lines"
    case "$file" in *opendkim*) reload_opendkim=1 ;; esac
  done < <(record_lines keyword | cut -f2,3 | awk '!seen[$0]++')
  finish "as before the set-up"
}

remove_files() {
  begin files
  local kind path
  while IFS=$'\t' read -r kind path; do
    [ -f "$path" ] && [ ! -L "$path" ] || continue
    # The Courier-IMAP script goes only while it is still ours.
    if [ "$path" = "$courier_script" ] && ! grep -qxF "$courier_marker" "$path"; then continue; fi
    change "remove $path" rm -f "$path"
    case "$path" in /etc/dovecot/*) reload_dovecot=1 ;; esac
  done < <(record_lines file)
  finish "none left"
}

# run_remove: every recorded setting back as it was before the first set-up,
# then the record goes. Mail homes, keys, passwd.db and popuser stay.
run_remove() {
  if [ ! -f "$record_path" ]; then
    printf '%s: no set-up recorded on this host (%s): nothing to put back\n' "$prog" "$record_path"
    # A set-up older than the record: say what still names boxwarden.
    if [ "$(postconf -h virtual_transport 2>/dev/null)" = boxwarden ]; then
      printf '%s: warning: virtual_transport is still boxwarden and no earlier value is known: set it back by hand (postconf -X virtual_transport)\n' "$prog" >&2
    fi
    return 0
  fi
  have /usr/sbin/postconf && [ -e /etc/postfix/main.cf ] || die "Postfix's main.cf is missing: nothing can be put back"
  # main.cf first: it names the transport of master.cf.
  remove_main
  remove_master
  remove_keywords
  remove_files
  step_reload
  begin record
  change "remove $record_path" rm -f "$record_path"
  finish
}
