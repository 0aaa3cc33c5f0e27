#!/usr/bin/env bash
# The SPF tests' and the benchmark's own DNS, inside the sandbox: dnsmasq on
# 127.0.0.53 with the zone below, and /etc/resolv.conf (the sandbox's copy)
# pointing at it, so libspf2 and Debian's policyd-spf ask nothing outside.
# The clients are documentation addresses (192.0.2.0/24) that the tests name
# in the policy requests or through XCLIENT: libspf2 passes loopback always.
#
#   dns_zone.sh start|stop
set -euo pipefail
[ "${BOXWARDEN_IN_SANDBOX:-}" = 1 ] || { echo "dns_zone.sh: run inside scripts/sandbox.sh" >&2; exit 1; }
pidfile=/run/boxwarden-test-dnsmasq.pid

start() {
  cat > /run/boxwarden-test-dnsmasq.conf <<'ZONE'
listen-address=127.0.0.53
bind-interfaces
port=53
no-resolv
no-hosts
no-poll
user=root
# Every name below is answered here; anything else is refused, never sent on.
local=/test/
# One domain per SPF result for a client at 192.0.2.10.
txt-record=pass.test,"v=spf1 ip4:192.0.2.10 -all"
txt-record=fail.test,"v=spf1 ip4:198.51.100.1 -all"
txt-record=softfail.test,"v=spf1 ip4:198.51.100.1 ~all"
txt-record=neutral.test,"v=spf1 ?all"
host-record=none.test,127.0.0.9
host-record=helo.test,192.0.2.10
txt-record=helo.test,"v=spf1 a -all"
# No record, but an address near the client: what spfguess "a/24" passes.
host-record=guess.test,192.0.2.200
# A server that answers nothing useful: lookups below it fail temporarily.
server=/temperror.test/127.0.0.54#5353
ZONE
  dnsmasq --conf-file=/run/boxwarden-test-dnsmasq.conf --pid-file="$pidfile"
  printf 'nameserver 127.0.0.53\noptions timeout:1 attempts:1\n' > /etc/resolv.conf
}

stop() {
  [ -e "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: dns_zone.sh start|stop" >&2; exit 2 ;;
esac
