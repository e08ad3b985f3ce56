#!/usr/bin/env bash
# luarocks-make.sh [LUAROCKS_OPTIONS...]: builds VeskaService with luarocks
# from this source folder (`luarocks make`), for example
#   bash scripts/luarocks-make.sh --local
# luarocks reads its package description only from a file whose name ends
# in its own extension, so the description in packaging/ is handed to it
# under that name.
set -euo pipefail
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
command -v luarocks >/dev/null || { echo "luarocks is not installed (apt-get install luarocks)" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
description="$work/veskaservice-0.1.0-1.rockspec"
cp "$root/packaging/luarocks-package.lua" "$description"
cd "$root"
luarocks make "$description" "$@"
