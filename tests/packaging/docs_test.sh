#!/usr/bin/env bash
# The generated manual page and bash completion against the built program
# itself: the page renders without warnings; every command word and legacy
# letter the program lists is a heading of the page and a completion of the
# first word; after a command word the completion offers exactly the options
# that the command's own --help lists; the README's kvo.conf table names the
# settings the page lists from the code, no more and no fewer.
#
#   docs_test.sh BOXWARDEN MANPAGE COMPLETION README    (inside scripts/sandbox.sh)
set -uo pipefail
bin=$1 page=$2 completion=$3 readme=$4
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l $page failed"
[ -z "$warnings" ] || fail "man --warnings: $warnings"
headings=$(MANWIDTH=200 LC_ALL=C man -l "$page" 2>/dev/null | col -b | sed -n 's/^   \([^ ].*\)$/\1/p')

# bash with the completion loaded; completes "boxwarden WORDS..." as typed
# so far (the last word is the one being completed) and prints COMPREPLY.
complete_line() {
  bash -c 'source "$1"; shift; COMP_WORDS=(boxwarden "$@"); COMP_CWORD=$#
           _boxwarden; printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$@" | sed '/^$/d' | sort
}

# The catalogue: "NAME  description", NAME being "--word" or "-l, --word".
names=$("$bin" --help-commands | grep -E "^-" | sed -E 's/^((-[[:alnum:]], )?--[[:alnum:]-]+).*/\1/')
[ -n "$names" ] || fail "no commands listed by --help-commands"
first=$(complete_line "")
while IFS= read -r name; do
  grep -qxF -- "$name" <<<"$headings" || fail "manual page has no heading '$name'"
  for word in ${name//,/}; do
    grep -qxF -- "$word" <<<"$first" || fail "completion does not offer '$word' as a command"
  done
done <<<"$names"

# Every command with a usage in the legacy listing parses options; its
# --help lists them ("  --name arg", "  -D [ --name ]"), a value as "=".
while IFS= read -r line; do
  word=$(sed -E 's/^  (-[[:alnum:]], )?(--[[:alnum:]-]+) .*/\2/' <<<"$line")
  usage=${line#*"$word" }
  [ -n "$usage" ] || continue
  help=$("$bin" "$word" --help) || { fail "$word --help failed"; continue; }
  expected=$(sed -nE 's/^  (-[[:alnum:]] \[ )?(--[[:alnum:]-]+)( \])?( arg)?( .*)?$/\2\4/p' <<<"$help" |
             sed 's/ arg$/=/' | sort)
  actual=$(complete_line "$word" "")
  [ "$expected" = "$actual" ] || fail "$word: completion offers [$(echo $actual)], --help lists [$(echo $expected)]"
done < <("$bin" --help-legacy | grep -E '^  -')

# A prefix, a legacy letter, and a value position.
[ "$(complete_line --add-domain --dom)" = "--domain-name=" ] || fail "prefix of --domain-name not completed"
[ "$(complete_line --unknown-word "")" = "" ] || fail "options offered after an unknown word"
[ "$(complete_line --add-domain --domain-name = "")" = "" ] || fail "options offered as a value"

# kvo.conf: the names under the page's kvo.conf entry (".TP" then ".B NAME"
# up to ".RE") against the first column of the README's table.
page_settings=$(awk '/^\.I \/etc\/kvo\/kvo\.conf$/ {on = 1} on && /^\.RE$/ {exit}
                     on && prev == ".TP" && /^\.B / {print $2} {prev = $0}' "$page" | sort)
readme_settings=$(awk '/^## Runtime configuration: \/etc\/kvo\/kvo.conf/ {on = 1; next} on && /^## / {exit}
                       on && /^\| `/ {split($0, f, "`"); print f[2]}' "$readme" | sort)
[ -n "$page_settings" ] || fail "manual page lists no kvo.conf setting"
[ "$page_settings" = "$readme_settings" ] ||
  fail "kvo.conf: manual page lists [$(echo $page_settings)], README [$(echo $readme_settings)]"

exit $status
