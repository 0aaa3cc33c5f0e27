#!/usr/bin/env bash
# Builds and runs the benchmarks, each inside the sandbox. They print their
# measurements and ratios side by side; they are never part of the tests.
# The long ones (the 10,000,000-record rewrite, the 100,000-mail-name
# domain) run at a lower priority. bench/README.md has the latest figures.
#
#   scripts/bench.sh            everything (about 15 minutes on 2 cores)
#   scripts/bench.sh quick      without the 10M rewrite and the 100k domain
set -euo pipefail
cd "$(dirname "$0")/.."
# gnuplot draws the scale figures; only the benchmarks need it.
if ! command -v gnuplot >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q gnuplot-nox >/dev/null
fi
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target boxwarden boxwarden-authdb boxwarden-deliver benchmarks -j "$(nproc)"
quick=${1:-}
echo "== Maildir++ usage (library) =="
scripts/sandbox.sh build/bench/maildirpp_bench
echo "== lookup table rewrite =="
bench/table_rewrite.sh build
if [ "$quick" != quick ]; then
  RUNS=1 nice -n 5 bench/table_rewrite.sh build 10000000
fi
echo "== command overhead =="
bench/commands.sh build
echo "== mailbox size and quota =="
bench/quota.sh build
echo "== local delivery: boxwarden-deliver against virtual(8) =="
bench/delivery.sh build
echo "== delivery memory: one 200 MB message =="
bench/delivery_memory.sh build
echo "== SPF policy service: boxwarden-spf against policyd-spf =="
bench/spf.sh build
echo "== one small domain's commands beside 0, 100,000 and 1,000,000 records =="
if [ "$quick" = quick ]; then
  bench/table_scale.sh build 0 100000
else
  bench/table_scale.sh build
fi
echo "== domain-wide commands by size =="
if [ "$quick" = quick ]; then
  nice -n 5 bench/scale.sh build 1000 10000
else
  nice -n 5 bench/scale.sh build
fi
cp build/bench/scale.dat bench/scale.dat
bench/plot.sh bench/scale.dat bench/scale.svg
