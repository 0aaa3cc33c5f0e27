#!/usr/bin/env bash
# Draws the scale figures of bench/scale.sh (time and peak RSS against the
# domain's mail names, both axes logarithmic, so linear growth is a line of
# slope one) into bench/scale.svg with gnuplot.
#
#   bench/plot.sh [SCALE_DAT] [OUTPUT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dat=${1:-$here/scale.dat}
svg=${2:-$here/scale.svg}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for c in add-domain-alias rename-mailname remove-domain; do
  awk -v c="--$c" '$2 == c { print $1, $3, $4 / 1024 }' "$dat" > "$tmp/$c.dat"
done
gnuplot <<GP
set terminal svg size 900,420 dynamic font "sans,11"
set output "$svg"
set multiplot layout 1,2 title "boxwarden: domain-wide commands against the domain's mail names"
set logscale xy
set xlabel "mail names in the domain"
set key top left
set grid
set xrange [500:200000]
set ylabel "wall time, s"
plot "$tmp/add-domain-alias.dat" using 1:2 with linespoints title "--add-domain-alias", \
     "$tmp/rename-mailname.dat" using 1:2 with linespoints title "--rename-mailname", \
     "$tmp/remove-domain.dat" using 1:2 with linespoints title "--remove-domain", \
     x * 0.0008 with lines dashtype 2 lc rgb "gray" title "linear"
unset logscale y
set ylabel "peak RSS, MiB"
set yrange [0:40]
plot "$tmp/add-domain-alias.dat" using 1:3 with linespoints title "--add-domain-alias", \
     "$tmp/rename-mailname.dat" using 1:3 with linespoints title "--rename-mailname", \
     "$tmp/remove-domain.dat" using 1:3 with linespoints title "--remove-domain", \
     32 with lines dashtype 2 lc rgb "red" title "target 32 MiB"
unset multiplot
GP
echo "plot written to $svg"
