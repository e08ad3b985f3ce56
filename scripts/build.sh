#!/usr/bin/env bash
# build.sh DIR [CMAKE_OPTIONS...]: configures and builds the project in DIR
# (relative to the top of the source folder), with CMAKE_BUILD_PARALLEL_LEVEL
# jobs when it is set, else one per processor.
set -euo pipefail
usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; }  # the comment above
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  ""|-*) echo "build.sh: give the build folder first" >&2; usage >&2; exit 2 ;;
esac
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
cmake -S "$root" -B "$root/$dir" "$@" >/dev/null
cmake --build "$root/$dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
