#!/usr/bin/env bash
# bench-instructions.sh: counts, under Valgrind's cachegrind, the
# instructions and cache misses per notification of the module's path
# (DispatchPacket: decode into a Value, the handler call) and of json-c
# straight into Lua, for the end-to-end benchmark's small and 41 KB
# notifications, and prints their ratio. The counts do not follow the
# machine's load, unlike the timed benchmarks. Needs the normal build with
# the benchmarks (scripts/bench.sh builds it) and valgrind; without
# valgrind it says so and exits 0.
set -euo pipefail
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
bench="$root/build/bin/bench/notification_path_bench"
if ! command -v valgrind > /dev/null; then
  echo "bench-instructions.sh: valgrind is not installed (apt-get install valgrind); skipped"
  exit 0
fi
[ -x "$bench" ] || { echo "bench-instructions.sh: build the benchmarks first (scripts/bench.sh)" >&2; exit 1; }

# Prints "instructions D1-misses LL-misses" of one run.
counts() {
  local out
  out="$(valgrind --tool=cachegrind --cache-sim=yes --cachegrind-out-file=/dev/null \
           "$bench" --count "$1" "$2" "$3" 2>&1)"
  awk '/I *refs:/ {gsub(",", "", $4); i = $4}
       /D1  misses:/ {gsub(",", "", $4); d = $4}
       /LL misses:/ {gsub(",", "", $4); l = $4}
       END {print i, d, l}' <<< "$out"
}

# Prints the per-notification "instructions D1-misses LL-misses" of n
# notifications: a run of n less a run of none.
per_notification() {
  local i0 d0 l0 i1 d1 l1
  read -r i0 d0 l0 <<< "$(counts "$1" "$2" 0)"
  read -r i1 d1 l1 <<< "$(counts "$1" "$2" "$3")"
  echo "$(( (i1 - i0) / $3 )) $(( (d1 - d0) / $3 )) $(( (l1 - l0) / $3 ))"
}

# Runs differ by up to about 1.5% (Lua's random string-hash seed, and where
# its collector's steps fall): each figure is the median of three.
printf '%-6s %-8s %14s %12s %10s\n' doc path "instr/notif" "D1 miss" "LL miss"
for run in "small 20000" "41k 300"; do
  set -- $run
  doc="$1" n="$2"
  declare -A per
  for path in module by-hand; do
    per[$path]="$(for trial in 1 2 3; do per_notification "$path" "$doc" "$n"; done | sort -n | sed -n 2p)"
    read -r i d l <<< "${per[$path]}"
    printf '%-6s %-8s %14d %12d %10d\n' "$doc" "$path" "$i" "$d" "$l"
  done
  read -r mi md ml <<< "${per[module]}"
  read -r hi hd hl <<< "${per[by-hand]}"
  # A cycle estimate that charges 10 per first-level miss and 100 per
  # last-level miss.
  awk -v mi="$mi" -v md="$md" -v ml="$ml" -v hi="$hi" -v hd="$hd" -v hl="$hl" -v doc="$doc" 'BEGIN {
    printf "%-6s by hand / module: instructions %.2f, estimated cycles %.2f\n", doc, hi / mi,
           (hi + 10 * hd + 100 * hl) / (mi + 10 * md + 100 * ml) }'
  unset per
done
