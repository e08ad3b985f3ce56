#!/usr/bin/env bash
# install_and_load.sh BUILD_DIR LUA: cmake --install into a fresh prefix, then
# require "VeskaService" from it with plain lua5.3 (package.cpath as lua5.3
# sets it for that prefix), and check the installed programs and header.
set -euo pipefail
build="$1"; lua="$2"
prefix="$(mktemp -d)"
export KESP_IPC_DIR="$(mktemp -d)"
trap 'rm -rf "$prefix" "$KESP_IPC_DIR"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/lib/lua/5.3/VeskaService.so"
test -f "$prefix/include/kespIPC.h"
test -x "$prefix/bin/veska-host"
test -x "$prefix/bin/kesp-send"

"$lua" -e "
  package.cpath = '$prefix/lib/lua/5.3/?.so;' .. package.cpath
  assert(rawequal(require 'VeskaService', VeskaService), 'require should yield the VeskaService table')
  assert(type(VeskaService) == 'table' and next(VeskaService) == nil, 'VeskaService should be an empty table')
  print('loaded VeskaService from the install prefix')
"
# The installed programs find their libraries through their rpath.
"$prefix/bin/veska-host" --help >/dev/null
"$prefix/bin/kesp-send" --help >/dev/null
if [ -x "$build/bin/kesp-relay" ]; then
  "$prefix/bin/kesp-relay" --help >/dev/null
fi
echo "installed programs run"

# The installed host, module and sender together: a script from standard
# input with the local require idiom, one notification, host.quit's code.
out="$KESP_IPC_DIR/host.out"
"$prefix/bin/veska-host" -q - >"$out" 2>&1 <<'LUA' &
local VeskaService = require "VeskaService"
function VeskaService.Greet(body) print("hello, " .. body.name) host.quit(4) end
print("ready")
LUA
host=$!
for _ in $(seq 200); do grep -q ready "$out" && break; sleep 0.05; done
"$prefix/bin/kesp-send" --wait 5 --handler Greet --body '{"name":"Ada"}'
status=0
wait "$host" || status=$?
grep -qx "hello, Ada" "$out" || { cat "$out"; echo "the installed host did not greet"; exit 1; }
[ "$status" -eq 4 ] || { cat "$out"; echo "the installed host ended with $status, not 4"; exit 1; }
echo "installed host served a notification from the installed kesp-send"
