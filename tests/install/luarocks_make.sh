#!/usr/bin/env bash
# luarocks_make.sh SOURCE_DIR VERSION LUA: `luarocks lint` of the rockspec,
# then plain `luarocks make --tree DIR` in the source folder, then: the
# package offers the module VeskaService and no C library as a Lua module,
# stock lua5.3 loads it through `luarocks path`, the installed veska-host
# receives what the installed kesp-send sends, and the rock carries the C
# headers with pkg-config files that find them.
set -euo pipefail
source_dir="$1"; version="$2"; lua="$3"
work="$(mktemp -d)"
tree="$work/tree"
export KESP_IPC_DIR="$work/ipc"
OUTPUT_FILE="$work/host-output"
trap 'rm -rf "$work"' EXIT
source "$source_dir/tests/install/greet_through.sh"
rocks=(luarocks --lua-version 5.3 --tree "$tree")

cd "$source_dir"
luarocks lint veskaservice-scm-1.rockspec
"${rocks[@]}" make >"$work/luarocks.log" 2>&1 || { cat "$work/luarocks.log"; exit 1; }

modules="$("${rocks[@]}" show --modules veskaservice)"
[ "$modules" = "VeskaService" ] || { echo "modules offered: $modules"; exit 1; }
[ "$("$tree/bin/kesp-send" --version)" = "kesp-send $version" ]
[ "$("$tree/bin/veska-host" --version)" = "veska-host $version" ]

eval "$("${rocks[@]}" path)"
"$lua" -e "
  assert(rawequal(require 'VeskaService', VeskaService) and type(VeskaService) == 'table')
  assert(package.searchpath('VeskaService', package.cpath):find('$tree', 1, true) == 1, 'loaded from elsewhere')
  -- VeskaService.loop lives inside VeskaService.so, found by the all-in-one loader.
  assert(type(require 'VeskaService.loop') == 'table', 'VeskaService.loop did not load')
"
greet_through "$tree/bin/veska-host" 1 "'$tree/bin/kesp-send' --handler Greet --body '{\"name\": \"luarocks\"}'"

# What C users need: headers, and pkg-config files that point at them.
rock_dir="$("${rocks[@]}" show --rock-dir veskaservice)"
for header in kespIPC.h kespXML.h veska/loop.h; do
  test -f "$rock_dir/include/$header" || { echo "no $header in $rock_dir/include"; exit 1; }
done
export PKG_CONFIG_PATH="$rock_dir/clib/pkgconfig"
for name in kespIPC kespXML veska_platform; do
  [ "$(pkg-config --modversion "$name")" = "$version" ]
done
[ "$(pkg-config --variable=includedir veska_platform)" -ef "$rock_dir/include" ]
echo "installed with luarocks make into $tree and used from there"
