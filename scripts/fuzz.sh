#!/usr/bin/env bash
# fuzz.sh [--seconds N | --minutes N] [TARGET...]: builds the libFuzzer
# targets with clang in build-fuzz/, runs each target once over its seed
# corpus in fuzz/corpus/<target>/ (regression inputs), then fuzzes it for the
# given time (default 20 seconds per target). Inputs that the fuzzer adds
# are kept in build-fuzz/fuzz-work/<target>/. A finding (crash, broken
# property, leak, time-out) is saved under build-fuzz/findings/ and fails
# the run. Targets: json_codec json_differential xml_codec channel_frames
# packet_dispatch. CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs (default:
# one per processor).
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
all_targets=(json_codec json_differential xml_codec channel_frames packet_dispatch)

usage() {
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
}

seconds=20
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="${2:-}"; shift 2 ;;
    --minutes) seconds=$(( ${2:-0} * 60 )); shift 2 ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "fuzz.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -le 0 ]; then
  echo "fuzz.sh: the time must be a whole number above 0" >&2; exit 2
fi
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  if [ ! -d "$root/fuzz/corpus/$t" ]; then echo "fuzz.sh: no target '$t'" >&2; exit 2; fi
done

bash "$root/scripts/install-deps.sh" || exit 1
build="$root/build-fuzz"
echo "=== fuzz: build in build-fuzz"
if ! CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVESKA_BUILD_FUZZ=ON -DVESKA_BUILD_TESTS=OFF -DVESKA_BUILD_BENCH=OFF >/dev/null ||
   ! cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${targets[@]/%/_fuzzer}"; then
  echo "=== fuzz: BUILD FAILED"; exit 1
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
for t in "${targets[@]}"; do
  bin="$build/bin/fuzz/${t}_fuzzer"
  corpus="$root/fuzz/corpus/$t"
  work="$build/fuzz-work/$t"
  findings="$build/findings/$t"
  mkdir -p "$work" "$findings"
  log="$build/findings/$t.log"
  options=(-max_len=8192 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$findings/")
  echo "=== fuzz $t: the corpus as regression inputs"
  if ! "$bin" "${options[@]}" -runs=0 "$corpus" >"$log" 2>&1; then
    tail -n 30 "$log"
    echo "=== fuzz $t: a corpus input FAILED (saved in $findings)"; status=1; continue
  fi
  echo "=== fuzz $t: ${seconds} s"
  if ! "$bin" "${options[@]}" -max_total_time="$seconds" "$work" "$corpus" >"$log" 2>&1; then
    tail -n 30 "$log"
    echo "=== fuzz $t: FINDING (saved in $findings)"; status=1; continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  echo "=== fuzz $t: ${runs:-?} executions, no finding"
done
if [ $status -eq 0 ]; then echo "=== fuzz: all targets passed"; else echo "=== fuzz: FAILED"; fi
exit $status
