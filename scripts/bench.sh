#!/usr/bin/env bash
# bench.sh [--quick] [--rounds N]: builds the normal build with the
# benchmarks and runs all of them, printing their figures. Each benchmark
# measures its own baseline in the same run and prints the ratio to it.
# --quick runs fewer rounds on smaller counts (a smoke run, not figures).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds=5; scale=1; latency_count=2000; memory=1000000
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) rounds=2; scale=0.1; latency_count=300; memory=100000 ;;
    --rounds) rounds="$2"; shift ;;
    -h|--help) sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
  shift
done
bash "$root/scripts/install-deps.sh"
# The reference pipeline of size_sweep_bench: stock lua5.3 with luv and
# lua-cjson, from Debian.
for p in lua-cjson lua-luv; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    sudo=(); [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "$p"
  fi
done
bash "$root/scripts/build.sh" build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESKA_BUILD_BENCH=ON
bench="$root/build/bin/bench"
echo "=== end to end: peers -> veska-host -> handler, against the in-process floor"
"$bench/end_to_end_bench" --rounds "$rounds" --scale "$scale" --memory "$memory"
echo "=== idle latency: send -> handler entry, against socketpair floors"
"$bench/idle_latency_bench" --rounds "$rounds" --count "$latency_count"
echo "=== channel throughput: kespIPC (wait and take on two threads) against a bare socket"
"$bench/channel_throughput_bench"
echo "=== notification path in process: DispatchPacket against json-c straight into Lua"
"$bench/notification_path_bench"
echo "=== sizes 100 B to 16 MiB and six shapes: veska-host against lua5.3 + luv + lua-cjson, peak memory"
"$bench/size_sweep_bench" --rounds "$rounds" --bytes "$(awk -v s="$scale" 'BEGIN { printf "%d", 12000000 * s }')"
echo "=== JSON text to Value: the one-pass reader against the json-c tree reader, peak memory"
"$bench/json_decode_bench" "$rounds"
echo "=== notification path in process, counted: instructions and cache misses under cachegrind"
bash "$root/scripts/bench-instructions.sh"
