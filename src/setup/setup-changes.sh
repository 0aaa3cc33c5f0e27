# shellcheck shell=bash
# Sourced by boxwarden-setup: how a step changes the host. Every change goes
# through change() (so --dry-run and --check see it), is made only through
# paths no local user can swap, and is recorded before its first change (so
# --remove can put it back). A failing change stops the run (exit 1).

begin() { step_name=$1; step_done=(); step_notes=(); }
# change DESCRIPTION COMMAND...: makes one change (or, with --dry-run, only
# records it). A failing command stops the whole run with its own output.
change() {
  local what=$1 out
  shift
  step_done+=("$what")
  total_changes=$((total_changes + 1))
  [ "$dry_run" = 1 ] && return 0
  if ! out=$("$@" 2>&1); then
    printf '%s: %s: failed to %s\n' "$prog" "$step_name" "$what" >&2
    [ -n "$out" ] && printf '%s\n' "$out" >&2
    printf '%s: stopped; what is done stays done, and a rerun continues\n' "$prog" >&2
    exit 1
  fi
}
# note TEXT: something the step's line says beside its changes.
note() { step_notes+=("$1"); }
# finish [TEXT]: the step's one line: what it did (and its notes), or TEXT
# when nothing was needed.
finish() {
  [ "$run_mode" = check ] && { check_step_result; return 0; }
  local line= item
  for item in "${step_done[@]+"${step_done[@]}"}"; do
    [ "$dry_run" = 1 ] && item="would $item"
    line+="${line:+; }$item"
  done
  for item in "${step_notes[@]+"${step_notes[@]}"}"; do line+="${line:+; }$item"; done
  printf '%s: %s\n' "$step_name" "${line:-${1:-nothing to do}}"
}
fail_step() { printf '%s: %s: %s\n' "$prog" "$step_name" "$*" >&2; exit 1; }

# install_file SOURCE TARGET MODE: copies when the content, owner or mode differ.
install_file() {
  local src=$1 dst=$2 mode=$3
  if [ -L "$dst" ] || { [ -e "$dst" ] && [ ! -f "$dst" ]; }; then
    fail_step "$dst is not a regular file; left alone"
  fi
  safe_parent "$dst"
  if [ -e "$dst" ] && [ "$(stat -c '%u' -- "$dst")" != 0 ]; then
    fail_step "$dst is owned by $(stat -c '%U' -- "$dst"), not root; left alone"
  fi
  if [ -f "$dst" ] && cmp -s "$src" "$dst" && [ "$(stat -c '%a %U %G' "$dst")" = "${mode#0} root root" ]; then
    return 0
  fi
  record_file "$dst"
  change "install $dst" install -o root -g root -m "$mode" "$src" "$dst"
  return 1
}

# --- paths no local user can swap --------------------------------------------
# Customers' shell, FTP and PHP users are hostile: a path this script checks
# and then changes must not be one they can swap for a link in between.

# physical PATH: PATH with every link above its last component resolved (the
# last one is looked at itself, never followed).
physical() { printf '%s/%s' "$(readlink -m -- "$(dirname -- "$1")")" "$(basename -- "$1")"; }

# safe_parent PATH: stops the step unless every existing directory from /
# down to PATH's (physical) parent is root's and writable by no one else, or
# sticky, where no one else can rename or remove root's entries: what is made
# or changed there cannot be swapped.
safe_parent() {
  local dir uid mode
  dir=$(dirname -- "$(physical "$1")")
  while :; do
    if [ -e "$dir" ]; then
      read -r uid mode <<<"$(stat -c '%u %a' -- "$dir")"
      if [ "$uid" != 0 ] || { (( (8#$mode & 8#022) != 0 )) && (( (8#$mode & 8#1000) == 0 )); }; then
        fail_step "$dir (above $1) can be changed by others than root; nothing done there"
      fi
    fi
    [ "$dir" = / ] && return 0
    dir=$(dirname -- "$dir")
  done
}

# make_dir PATH OWNER GROUP MODE: makes the directory (never through an
# existing entry or link: mkdir fails on one) and checks with stat what was
# made; PATH is physical, below a safe parent.
make_dir() {
  mkdir -m "$4" -- "$1" || return 1
  [ "$(stat -c '%F %u' -- "$1")" = "directory 0" ] || { echo "$1 is not the directory just made" >&2; return 1; }
  if [ "$2:$3" != root:root ]; then chown -h -- "$2:$3" "$1" && chmod -- "$4" "$1" || return 1; fi
  [ "$(stat -c '%U %G %a' -- "$1")" = "$2 $3 ${4#0}" ] || { echo "$1 did not get $2:$3 $4" >&2; return 1; }
}

# ensure_dir PATH OWNER GROUP MODE: the directory with that owner, group and
# mode. An entry of anyone but root or OWNER, a link or a non-directory is
# refused and left alone, never repaired; a missing parent is made root's,
# 0755.
ensure_dir() {
  local path=$1 owner=$2 group=$3 mode=$4 phys uid
  safe_parent "$path"
  phys=$(physical "$path")
  if [ -L "$phys" ] || { [ -e "$phys" ] && [ ! -d "$phys" ]; }; then
    fail_step "$path exists and is not a directory; left alone"
  elif [ ! -e "$phys" ]; then
    [ -d "$(dirname -- "$phys")" ] || ensure_dir "$(dirname -- "$phys")" root root 0755
    change "create $path" make_dir "$phys" "$owner" "$group" "$mode"
  else
    uid=$(stat -c '%u' -- "$phys")
    if [ "$uid" != 0 ] && [ "$uid" != "$(id -u "$owner" 2>/dev/null)" ]; then
      fail_step "$path is owned by $(stat -c '%U' -- "$phys"), not root; left alone"
    fi
    if [ "$(stat -c '%U %G %a' -- "$phys")" != "$owner $group ${mode#0}" ]; then
      change "set $path to $owner:$group $mode" \
        sh -c 'chown -h -- "$1" "$3" && chmod -- "$2" "$3"' sh "$owner:$group" "$mode" "$phys"
    fi
  fi
}

have() { [ -x "$1" ]; }

# settings FILE...: the "name = value" lines of the files, placeholders filled.
settings() {
  local uid gid line
  uid=$(id -u popuser 2>/dev/null || echo '@POPUSER_UID@')
  gid=$(id -g popuser 2>/dev/null || echo '@POPUSER_GID@')
  cat "$@" | while IFS= read -r line; do
    case "$line" in ''|'#'*|[[:space:]]*) continue ;; esac
    line=${line//@POPUSER_UID@/$uid}
    printf '%s\n' "${line//@POPUSER_GID@/$gid}"
  done
}

# set_main NAME VALUE: postconf -e when main.cf's value differs.
set_main() {
  local current
  current=$(postconf -h "$1" 2>/dev/null) || current=
  [ "$current" = "$2" ] && return 0
  record_main "$1"
  change "set $1" postconf -e "$1 = $2"
  reload_postfix=1
}

# add_list_element NAME ELEMENT: appends ELEMENT to a list parameter that
# lacks it, keeping the elements the host has.
add_list_element() {
  local current
  current=$(postconf -h "$1" 2>/dev/null) || current=
  case ", $current," in *[,[:space:]]"$2"[,[:space:]]*) return 0 ;; esac
  record_main "$1"
  change "add $2 to $1" postconf -e "$1 = ${current:+$current, }$2"
  reload_postfix=1
}

# remove_list_element NAME ELEMENT: takes ELEMENT out of a list parameter,
# keeping the other elements in their order.
remove_list_element() {
  local current kept= item -
  set -f
  current=$(postconf -h "$1" 2>/dev/null) || current=
  case ", $current," in *[,[:space:]]"$2"[,[:space:]]*) ;; *) return 0 ;; esac
  case "$current" in *'{'*) fail_step "$1 has { } groups: take $2 out of it by hand" ;; esac
  for item in ${current//,/ }; do
    [ "$item" = "$2" ] || kept+="${kept:+, }$item"
  done
  record_main "$1"
  change "remove $2 from $1" postconf -e "$1 = $kept"
  reload_postfix=1
}
