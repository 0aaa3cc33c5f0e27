# shellcheck shell=bash
# Sourced by boxwarden-setup: --check, a read-only health check printing one
# line per check ("NAME: ok ...", "NAME: warning: ...", "NAME: FAILED: ...")
# and failing when any check failed; and --dns, the DNS records to publish
# for a domain. The settings are checked by the set-up's own steps run as a
# dry run: anything a step would change is a drift, named.

check_failures=0
check_line() {
  local status=$1 name=$2 text=$3
  case "$status" in
    ok) printf '%s: ok%s\n' "$name" "${text:+ ($text)}" ;;
    warning) printf '%s: warning: %s\n' "$name" "$text" ;;
    *) printf '%s: FAILED: %s\n' "$name" "$text"; check_failures=$((check_failures + 1)) ;;
  esac
}

# The finish of a step in --check: what it would change is what drifted.
check_step_result() {
  local text= item
  for item in "${step_done[@]+"${step_done[@]}"}"; do text+="${text:+; }$item"; done
  if [ -z "$text" ]; then check_line ok "$step_name" "as the set-up left it"
  else check_line failed "$step_name" "not as the set-up left it: $text"; fi
}

enabled_at_boot() {
  if [ -d /run/systemd/system ] && have /usr/bin/systemctl; then
    systemctl is-enabled --quiet "$1" 2>/dev/null
  else
    compgen -G "/etc/rc[2345].d/S[0-9][0-9]$1" >/dev/null
  fi
}

check_services() {
  local svc problems
  for svc in postfix dovecot opendkim; do
    have "/usr/sbin/$svc" || continue
    problems=
    running "$svc" || problems="not running"
    enabled_at_boot "$svc" || problems+="${problems:+, }not enabled at boot"
    if [ -z "$problems" ]; then check_line ok "$svc" "running, enabled at boot"
    else check_line failed "$svc" "$problems"; fi
  done
}

# The transport main.cf names, its master.cf entry and the program it runs.
check_transport() {
  local transport entry program
  transport=$(postconf -h virtual_transport 2>/dev/null) || transport=
  transport=${transport%%:*}
  entry=$(postconf -M "$transport/unix" 2>/dev/null) || entry=
  [ -n "$entry" ] || { check_line failed transport "virtual_transport $transport has no master.cf entry"; return; }
  program=$(sed -n 's/.*[[:space:]]argv=\([^[:space:]]*\).*/\1/p' <<<"$entry")
  if [ -n "$program" ] && [ ! -x "$program" ]; then
    check_line failed transport "$transport/unix runs $program, which is missing"
  else
    check_line ok transport "$transport/unix${program:+ runs $program}"
  fi
}

# Dovecot answers an authentication against passwd.db: a login that cannot
# exist fails as a wrong password does, not with an internal error.
check_dovecot_auth() {
  have /usr/sbin/dovecot || return 0
  local out status=0
  out=$(timeout 20 doveadm auth test -x service=imap boxwarden-check@invalid.invalid not-a-password 2>&1) || status=$?
  if [ "$status" = 77 ] && ! grep -qi 'internal\|temporary\|error' <<<"$out"; then
    check_line ok "dovecot auth" "passwd.db answers"
  else
    check_line failed "dovecot auth" "no answer from the password database: $(tail -1 <<<"$out")"
  fi
}

# milter_answers SOCKET: OpenDKIM's Socket value answers a milter option
# negotiation (perl-base is on every Debian host).
milter_answers() {
  local socket=$1 kind addr
  case "$socket" in
    inet:*@*) kind=inet addr=${socket#*@}:${socket#inet:}; addr=${addr%@*} ;;
    inet:*) kind=inet addr=127.0.0.1:${socket#inet:} ;;
    local:*|unix:*) kind=unix addr=${socket#*:} ;;
    /*) kind=unix addr=$socket ;;
    *) return 1 ;;
  esac
  [ "$kind" = inet ] && addr=${addr/#localhost:/127.0.0.1:}
  timeout 10 perl -MIO::Socket::INET -MIO::Socket::UNIX -e '
    my ($kind, $addr) = @ARGV;
    my $s = $kind eq "unix" ? IO::Socket::UNIX->new(Peer => $addr)
                            : IO::Socket::INET->new(PeerAddr => $addr, Timeout => 5);
    exit 2 unless $s;
    print $s pack("NaNNN", 13, "O", 6, 0x1ff, 0x1fffff);
    read($s, my $len, 4) == 4 && read($s, my $cmd, 1) == 1 or exit 3;
    print $s pack("Na", 1, "Q");
    exit($cmd eq "O" ? 0 : 4);' "$kind" "$addr" 2>/dev/null
}

check_signer() {
  have /usr/sbin/opendkim && [ -f "$opendkim_conf" ] || return 0
  local socket
  socket=$(awk '$1 == "Socket" { print $2; exit }' "$opendkim_conf")
  if milter_answers "$socket"; then check_line ok signer "$socket answers"
  else check_line failed signer "$socket does not answer"; fi
}

pubkey_of() { openssl pkey "$@" -pubout -outform DER 2>/dev/null | base64 -w0; }

check_tls() {
  local cert key end days
  cert=$(postconf -h smtpd_tls_cert_file 2>/dev/null) || cert=
  key=$(postconf -h smtpd_tls_key_file 2>/dev/null) || key=
  if [ -z "$cert" ]; then check_line warning tls "no certificate (smtpd_tls_cert_file): no STARTTLS"; return; fi
  if ! [ -r "$cert" ] || ! end=$(openssl x509 -noout -enddate -in "$cert" 2>/dev/null); then
    check_line failed tls "$cert is not a readable certificate"; return
  fi
  if [ -z "$key" ] || [ "$(openssl x509 -noout -pubkey -in "$cert" | pubkey_of -pubin)" != "$(pubkey_of -in "$key")" ]; then
    check_line failed tls "$cert does not match its key ${key:-(none set)}"; return
  fi
  days=$(( ($(date -d "${end#notAfter=}" +%s) - $(date +%s)) / 86400 ))
  if [ "$days" -lt 0 ]; then check_line failed tls "$cert expired"
  elif [ "$days" -lt 21 ]; then check_line warning tls "$cert expires in $days days"
  else check_line ok tls "$cert matches its key, $days days to expiry"; fi
}

check_tables() {
  local t stale=
  for t in "${tables[@]}"; do
    [ -e "$tavro/$t.db" ] || { stale+="${stale:+, }$t (no .db)"; continue; }
    [ "$tavro/$t" -nt "$tavro/$t.db" ] && stale+="${stale:+, }$t"
  done
  if [ -z "$stale" ]; then check_line ok tables "every .db as new as its source"
  else check_line failed tables "older than its source: $stale (postmap hash:$tavro/NAME)"; fi
}

check_lock_dir() {
  local dir=/var/lock/files
  if [ -d "$dir" ] && [ ! -L "$dir" ] && [ "$(stat -c %u "$dir")" = 0 ] && [ $(( 0$(stat -c %a "$dir") & 022 )) = 0 ]; then
    check_line ok "lock directory" "$dir is root's"
  else
    check_line failed "lock directory" "$dir is not a directory only root can write"
  fi
}

check_panel_db() {
  local shadow=/etc/kvo/.kvo.shadow client= c password
  for c in mariadb mysql; do command -v "$c" >/dev/null && { client=$c; break; }; done
  if [ ! -f "$shadow" ]; then check_line failed "panel database" "no $shadow"; return; fi
  if [ "$(stat -c %u "$shadow")" != 0 ] || [ $(( 0$(stat -c %a "$shadow") & 077 )) != 0 ]; then
    check_line failed "panel database" "$shadow must be root's, mode 0600"; return
  fi
  if [ -z "$client" ]; then check_line warning "panel database" "no MariaDB client here to try it"; return; fi
  # The password goes in a file only root reads, never on a command line.
  IFS= read -r password < "$shadow" || true
  printf '[client]\npassword="%s"\n' "${password//\"/\\\"}" > "$workdir/panel.cnf"
  if timeout 20 "$client" --defaults-extra-file="$workdir/panel.cnf" --user=admin --batch \
       -e 'SELECT COUNT(*) FROM domains' kvo >/dev/null 2>&1; then
    check_line ok "panel database" "admin reads kvo"
  else
    check_line failed "panel database" "admin cannot read kvo with the password of $shadow"
  fi
}

run_check() {
  dry_run=1
  load_tls
  have /usr/sbin/postconf && [ -e /etc/postfix/main.cf ] || { check_line failed postfix "not installed or no main.cf"; return 1; }
  step_user; step_directories; step_tables; step_passwd_db
  step_postfix_master; step_postfix_main; step_dovecot; step_tls; step_courier_script; step_opendkim
  check_services
  check_transport
  check_dovecot_auth
  check_signer
  check_tls
  check_tables
  check_lock_dir
  check_panel_db
  [ "$check_failures" = 0 ]
}

# --- --dns DOMAIN ---------------------------------------------------------------

# txt_strings TEXT: TEXT as quoted strings of at most 255 characters.
txt_strings() {
  local text=$1 out=
  while [ -n "$text" ]; do out+="${out:+ }\"${text:0:255}\""; text=${text:255}; done
  printf '%s' "$out"
}

run_dns() {
  local domain=${dns_domain,,} host key pub
  [ ${#domain} -le 253 ] && [[ $domain =~ ^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$ ]] ||
    die "--dns: not a domain name: $dns_domain"
  host=$(postconf -xh myhostname 2>/dev/null) || die "--dns: Postfix's myhostname is unknown"
  key=/etc/domainkeys/$domain/default
  printf '; The records to publish for %s (zone file lines).\n' "$domain"
  printf '%s. IN MX 10 %s.\n' "$domain" "$host"
  printf '%s. IN TXT "v=spf1 mx ~all"\n' "$domain"
  if [ -f "$key" ]; then
    pub=$(pubkey_of -in "$key") && [ -n "$pub" ] || die "--dns: $key is not a private key"
    printf 'default._domainkey.%s. IN TXT %s\n' "$domain" "$(txt_strings "v=DKIM1; k=rsa; p=$pub")"
  else
    printf '; no DKIM record: %s has no key (boxwarden --set-domain-key installs one)\n' "$domain"
  fi
  printf '_dmarc.%s. IN TXT "v=DMARC1; p=none"\n' "$domain"
}
