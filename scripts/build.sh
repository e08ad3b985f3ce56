#!/usr/bin/env bash
# build.sh DIR [CMAKE_OPTIONS...]: configures and builds the project in DIR,
# with CMAKE_BUILD_PARALLEL_LEVEL jobs when it is set, else one per processor.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
cmake -S "$root" -B "$root/$dir" "$@" >/dev/null
cmake --build "$root/$dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
