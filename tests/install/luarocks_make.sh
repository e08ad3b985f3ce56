#!/usr/bin/env bash
# luarocks_make.sh SOURCE_DIR VERSION LUA: scripts/luarocks-make.sh --tree DIR
# (luarocks make from the source folder), then: the package offers the
# module VeskaService and no C library as a Lua module, stock lua5.3 loads it
# through `luarocks path`, and the installed veska-host receives what the
# installed kesp-send sends.
set -euo pipefail
source_dir="$1"; version="$2"; lua="$3"
work="$(mktemp -d)"
tree="$work/tree"
export KESP_IPC_DIR="$work/ipc"
OUTPUT_FILE="$work/host-output"
trap 'rm -rf "$work"' EXIT
source "$source_dir/tests/install/greet_through.sh"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
rocks=(luarocks --lua-version 5.3 --tree "$tree")

bash "$source_dir/scripts/luarocks-make.sh" --tree "$tree" >"$work/luarocks.log" 2>&1 || { cat "$work/luarocks.log"; exit 1; }

modules="$("${rocks[@]}" show --modules veskaservice)"
[ "$modules" = "VeskaService" ] || { echo "modules offered: $modules"; exit 1; }
[ "$("$tree/bin/kesp-send" --version)" = "kesp-send $version" ]
[ "$("$tree/bin/veska-host" --version)" = "veska-host $version" ]

eval "$("${rocks[@]}" path)"
"$lua" -e "
  assert(rawequal(require 'VeskaService', VeskaService) and type(VeskaService) == 'table')
  assert(package.searchpath('VeskaService', package.cpath):find('$tree', 1, true) == 1, 'loaded from elsewhere')
  -- VeskaService.loop lives inside VeskaService.so, found by the all-in-one loader.
  if package.loadlib(package.searchpath('VeskaService', package.cpath), 'luaopen_VeskaService_loop') then
    assert(type(require 'VeskaService.loop') == 'table', 'VeskaService.loop did not load')
    print('VeskaService.loop loaded from the tree')
  end
"
greet_through "$tree/bin/veska-host" 1 "'$tree/bin/kesp-send' --handler Greet --body '{\"name\": \"luarocks\"}'"
echo "installed with luarocks make into $tree and used from there"
