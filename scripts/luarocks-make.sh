#!/usr/bin/env bash
# luarocks-make.sh [LUAROCKS OPTIONS...]: `luarocks make` of VeskaService from
# the source folder, into the tree the options name (none: /usr/local as
# root; --local: ~/.luarocks; --tree DIR: DIR). The package description is
# packaging/luarocks-package.lua; luarocks reads it only under a file name of
# the form it requires (name, version and its own extension), so a copy under
# that name is written into build.luarocks/ and handed over. The package is
# built for Lua 5.3.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
case "${1:-}" in
  -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
description="$root/packaging/luarocks-package.lua"
version="$(sed -n 's/^version = "\(.*\)"$/\1/p' "$description")"
[ -n "$version" ] || { echo "luarocks-make.sh: no version in $description" >&2; exit 1; }
mkdir -p "$root/build.luarocks"
package_file="$root/build.luarocks/veskaservice-$version.rockspec"
cp "$description" "$package_file"
cd "$root"
exec luarocks --lua-version 5.3 "$@" make "$package_file"
