#!/usr/bin/env bash
# shellcheck disable=SC2154  # build is set by use_build (lib.sh)
# The SPF policy service against Debian's postfix-policyd-spf-python, on the
# same requests and the same DNS server (dnsmasq of tests/spf/dns_zone.sh,
# inside the sandbox): REQUESTS policy requests (default 5,000), one message
# each, over pass, fail, softfail, neutral and none domains from 50 client
# addresses, sent down one connection as smtpd sends them; both reject fail
# only (behaviour 3; policyd-spf with Mail_From_reject = Fail and no HELO
# check, as boxwarden-spf checks no HELO for a named sender). RUNS
# alternating runs per side (default 3). Prints requests per second, peak
# RSS and the ratio; then the cost of a process that answers one request
# (spawn(8) starts one per smtpd connection) over 100 such processes.
#
#   bench/spf.sh BUILD_DIR [REQUESTS]    (needs root; builds nothing)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
in_sandbox "$0" "$@"

use_build spf.sh "spf.sh BUILD_DIR [REQUESTS]" "${1:-}"
requests=${2:-5000}
runs=${RUNS:-3}
spf=$build/src/boxwarden-spf
[ -x "$spf" ] || { echo "spf.sh: build boxwarden-spf first" >&2; exit 1; }
command -v policyd-spf >/dev/null || { echo "spf.sh: install postfix-policyd-spf-python" >&2; exit 1; }

"$here/../tests/spf/dns_zone.sh" start
trap '"$here/../tests/spf/dns_zone.sh" stop' EXIT
printf 3 > /etc/kvo-spf/spfbehavior
conf=/run/bench-policyd-spf.conf
printf '%s\n' "debugLevel = 0" "TestOnly = 1" "HELO_reject = No_Check" "Mail_From_reject = Fail" \
  "PermError_reject = False" "TempError_Defer = False" "skip_addresses = 127.0.0.0/8" > "$conf"

# make_requests N FILE: N requests as smtpd sends them at RCPT.
make_requests() {
  python3 - "$1" > "$2" <<'PY'
import sys
domains = ["pass", "fail", "softfail", "neutral", "none"]
for i in range(int(sys.argv[1])):
    print(f"""request=smtpd_access_policy
protocol_state=RCPT
protocol_name=ESMTP
client_address=192.0.2.{10 + i % 50}
client_name=unknown
reverse_client_name=unknown
helo_name=helo.test
sender=user{i}@{domains[i % len(domains)]}.test
recipient=box@local.test
recipient_count=0
queue_id=
instance={i:x}.6579a.0
size=0
sasl_method=
sasl_username=
""")
PY
}
stream=/run/bench-spf-requests
one=/run/bench-spf-one
make_requests "$requests" "$stream"
make_requests 1 "$one"

# Both run as an unprivileged user, as spawn(8) runs them.
as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
ours_cmd=("${as_nobody[@]}" "$spf")
theirs_cmd=("${as_nobody[@]}" policyd-spf "$conf")
ours() { "${ours_cmd[@]}"; }
theirs() { "${theirs_cmd[@]}"; }

# A side's answers, once, to be sure both answered every request.
for side in ours theirs; do
  n=$($side < "$stream" | grep -c '^action=')
  [ "$n" = "$requests" ] || { echo "spf.sh: $side answered $n of $requests requests" >&2; exit 1; }
done
# The same verdicts: rejections of fail.test only.
ours < "$stream" | grep -c '^action=550' > /run/bench-ours-rejects
theirs < "$stream" | grep -c '^action=550' > /run/bench-theirs-rejects
cmp -s /run/bench-ours-rejects /run/bench-theirs-rejects ||
  echo "note: rejections differ: $(cat /run/bench-ours-rejects) against $(cat /run/bench-theirs-rejects)"

ours_rate=(); theirs_rate=(); ours_kib=0; theirs_kib=0
for _ in $(seq "$runs"); do
  for side in ours theirs; do
    start=$(now)
    if [ "$side" = ours ]; then cmd=("${ours_cmd[@]}"); else cmd=("${theirs_cmd[@]}"); fi
    kib=$(peak_kib "${cmd[@]}" < "$stream" 2>/dev/null)
    rate=$(awk -v n="$requests" -v t="$(elapsed "$start" "$(now)")" 'BEGIN { printf "%.0f", n / t }')
    if [ "$side" = ours ]; then ours_rate+=("$rate"); [ "$kib" -gt "$ours_kib" ] && ours_kib=$kib
    else theirs_rate+=("$rate"); [ "$kib" -gt "$theirs_kib" ] && theirs_kib=$kib; fi
  done
done
o=$(median "${ours_rate[@]}"); t=$(median "${theirs_rate[@]}")
printf '%-36s %14s %14s %8s\n' "$requests requests, one connection" boxwarden-spf policyd-spf ratio
printf '%-36s %14.0f %14.0f %7sx\n' "requests per second (median)" "$o" "$t" "$(ratio "$o" "$t")"
printf '%-36s %14s %14s %7sx\n' "peak RSS, KiB" "$ours_kib" "$theirs_kib" "$(ratio "$theirs_kib" "$ours_kib")"

# One request per process: 100 processes a side, alternating.
ours_one=(); theirs_one=()
for _ in $(seq "$runs"); do
  for side in ours theirs; do
    start=$(now)
    for _ in $(seq 100); do $side < "$one" > /dev/null; done
    ms=$(awk -v t="$(elapsed "$start" "$(now)")" 'BEGIN { printf "%.2f", t * 10 }')
    if [ "$side" = ours ]; then ours_one+=("$ms"); else theirs_one+=("$ms"); fi
  done
done
o=$(median "${ours_one[@]}"); t=$(median "${theirs_one[@]}")
printf '%-36s %14.2f %14.2f %7sx\n' "ms per one-request process (median)" "$o" "$t" "$(ratio "$t" "$o")"
