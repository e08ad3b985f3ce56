#!/usr/bin/env bash
# Builds and runs the whole test suite: a normal build, a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, an optimized build with clang, the fuzz targets (their
# seed corpus, then 20 seconds each) and the 32-bit and 64-bit Windows
# builds under Wine (scripts/test-win32.sh). Fails if any of them fails.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh" || exit 1

jobs="$(nproc)"
status=0
run_suite() {
  local name="$1" dir="$2"; shift 2
  local ctest_args=()
  if [ "${1:-}" = "--label" ]; then ctest_args=(-L "$2"); shift 2; fi
  echo "=== $name: build in $dir"
  if ! bash "$root/scripts/build.sh" "$dir" "$@"; then
    echo "=== $name: BUILD FAILED"; status=1; return
  fi
  echo "=== $name: tests"
  if ! (cd "$root/$dir" && ctest --output-on-failure -j "$jobs" "${ctest_args[@]}"); then
    echo "=== $name: TESTS FAILED"; status=1
  fi
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

run_suite "normal" build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESKA_BUILD_TESTS=ON -DVESKA_BUILD_BENCH=ON
run_suite "asan+ubsan" build-asan -DCMAKE_BUILD_TYPE=Debug -DVESKA_SANITIZE=ON -DVESKA_BUILD_TESTS=ON -DVESKA_BUILD_BENCH=OFF
run_suite "tsan (threaded tests)" build-tsan --label threaded -DCMAKE_BUILD_TYPE=Debug -DVESKA_TSAN=ON -DVESKA_BUILD_TESTS=ON -DVESKA_BUILD_BENCH=OFF
CC=clang CXX=clang++ run_suite "clang" build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESKA_BUILD_TESTS=ON -DVESKA_BUILD_BENCH=ON

bash "$root/scripts/fuzz.sh" --seconds 20 || status=1

for arch in i686 x86_64; do
  echo "=== windows $arch (Wine)"
  if ! bash "$root/scripts/test-win32.sh" --arch "$arch"; then
    echo "=== windows $arch (Wine): FAILED"; status=1
  fi
done

if [ $status -eq 0 ]; then echo "=== all suites passed"; else echo "=== some suite FAILED"; fi
exit $status
