# shellcheck shell=bash
# Sourced by boxwarden-setup: --backup FILE writes one tar archive (gzip,
# mode 0600: it holds passwords and keys) of what this host's mail needs and
# only what exists; --restore FILE puts it back, runs the set-up again and
# restarts what must re-read it (Dovecot keeps passwd.db open).

# The mail homes' directory, from kvo.conf as boxwarden reads it.
kvo_setting() {
  local value
  value=$(awk -v k="$1" '$1 == k { print $2; exit }' /etc/kvo/kvo.conf 2>/dev/null)
  printf '%s' "${value:-$2}"
}

# backup_paths: the paths an archive may hold, one a line, absolute.
backup_paths() {
  local courier f
  printf '%s\n' "$tavro" /etc/postfix/main.cf /etc/postfix/master.cf \
    "$(kvo_setting TAVRO_MAILNAMES_D /var/qmail/mailnames)" /opt/kvo/handlers /etc/domainkeys \
    /etc/kvo-spf /etc/kvo "${record_path%/*}"
  courier=$(kvo_setting COURIER_IMAP_ROOT_D /)
  for f in imapd imapd-ssl pop3d pop3d-ssl; do printf '%s\n' "${courier%/}/etc/courier-imap/$f"; done
  load_tls
  [ -n "$tls_cert" ] && printf '%s\n' "$tls_cert" "$tls_key"
  return 0
}

run_backup() {
  local file=$backup_file path list=() tmp
  case "$file" in /*) ;; *) file=$PWD/$file ;; esac
  [ ! -L "$file" ] && { [ ! -e "$file" ] || [ -f "$file" ]; } || die "--backup: $file is not a regular file"
  [ -d "$(dirname "$file")" ] || die "--backup: no directory $(dirname "$file")"
  while IFS= read -r path; do
    case "$path" in /*) ;; *) continue ;; esac
    [ -e "$path" ] && list+=("${path#/}")
  done < <(backup_paths)
  tmp=$(mktemp "$file.XXXXXX") || die "--backup: cannot write in $(dirname "$file")"
  if ! tar --create --gzip --dereference --file="$tmp" --directory=/ -- "${list[@]}" 2>"$workdir/tar.err"; then
    rm -f "$tmp"
    die "--backup: tar failed: $(tail -1 "$workdir/tar.err")"
  fi
  chmod 0600 "$tmp" && mv -f "$tmp" "$file"
  printf 'backup: %s holds %s\n' "$file" "$(printf '/%s ' "${list[@]}")"
}

# archive_path_allowed NAME ALLOWED: NAME (relative to /) lies below one of
# the ALLOWED paths (one a line) and holds no "." or ".." step.
archive_path_allowed() {
  local p
  case "/$1/" in */../*|*/./*) return 1 ;; esac
  while IFS= read -r p; do
    case "$1" in "$p"|"$p"/*) return 0 ;; esac
  done <<<"$2"
  return 1
}

# restore_extract: the archive's files back in place, after the user popuser
# and the directories exist (so the mail homes get popuser's id on this host).
# Only names below the paths a backup takes are accepted.
run_restore_extract() {
  local file=$restore_file names allowed name
  begin restore
  [ -f "$file" ] && [ -r "$file" ] || fail_step "no readable file $file"
  names=$(tar --list --gzip --file="$file" 2>"$workdir/tar.err") || fail_step "not an archive of --backup: $(tail -1 "$workdir/tar.err")"
  # The certificate pair the archive's own record names is the host's.
  allowed=$( { backup_paths
    tar --extract --gzip --to-stdout --file="$file" "${record_path#/}" 2>/dev/null |
      awk -F'\t' '$1 == "tls" { print $2; print $3 }'; } | sed 's|^/||')
  while IFS= read -r name; do
    archive_path_allowed "$name" "$allowed" || fail_step "refused: the archive names $name, which a backup never holds"
  done <<<"$names"
  # A symbolic link could carry a later member out of those paths (a backup
  # follows them); a hard link (Dovecot's copies) must stay within them.
  if tar --list --verbose --gzip --file="$file" | grep -q '^l'; then
    fail_step "refused: the archive holds symbolic links, which --backup never writes"
  fi
  while IFS= read -r name; do
    archive_path_allowed "$name" "$allowed" || fail_step "refused: the archive links to $name"
  done < <(tar --list --verbose --gzip --file="$file" | sed -n 's/^h.* link to //p')
  change "extract $file" tar --extract --gzip --file="$file" --directory=/ --same-owner --same-permissions \
    --no-overwrite-dir
  restored=1
  # The archive's record names the certificate the host used.
  tls_cert= tls_key=
  [ "$dry_run" = 1 ] || default_tls
  finish
}

# restart_service NAME: its init script's restart, its output shown only on
# failure; the new daemon must not hold the caller's pipe open.
restart_service() {
  "/etc/init.d/$1" restart </dev/null >"$workdir/restart.log" 2>&1 || { cat "$workdir/restart.log"; return 1; }
}

# restart_after_restore: the servers read what the archive put back.
restart_after_restore() {
  [ "${restored:-0}" = 1 ] || return 0
  begin restart
  local t
  for t in "${tables[@]}"; do
    if [ -e "$tavro/$t" ] && { [ ! -e "$tavro/$t.db" ] || [ "$tavro/$t" -nt "$tavro/$t.db" ]; }; then
      change "rebuild the table $t" postmap "hash:$tavro/$t"
    fi
  done
  running postfix && change "restart Postfix" restart_service postfix
  running dovecot && change "restart Dovecot" restart_service dovecot
  running opendkim && change "restart OpenDKIM" restart_service opendkim
  finish "no server runs: each reads the restored files when it starts"
}
