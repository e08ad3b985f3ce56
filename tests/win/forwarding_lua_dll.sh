#!/usr/bin/env bash
# forwarding_lua_dll.sh WINE BIN_DIR TRIPLE WORK_DIR DOC: the forwarding
# lua53.dll of DOC (docs/windows.md) as a user makes it: its .def line
# written out for every export of Lua's DLL, linked with TRIPLE's gcc
# -shared. A program whose Lua DLL has another name (here lua5.3.dll, the
# build's lua53.dll renamed) gets it beside lua.exe; the module, in a folder
# of its own, loads through it and handles a notification from kesp-send.exe.
set -uo pipefail
wine="$1" bin="$2" triple="$3" work="$4" doc="$5"
limit=20
export KESP_IPC_DIR="forwarding-lua-dll-$$"
script_dir="$(cd "$(dirname "$0")" && pwd)"
source "$script_dir/script_helpers.sh"

# The recipe's line for lua_pushnil, as the document gives it.
line=$(grep -o 'lua_pushnil = [^`]*' "$doc" | head -n1)
[ -n "$line" ] || { echo "FAIL: no forwarding line for lua_pushnil in $doc"; exit 1; }
echo "the recipe's line: $line"

rm -rf "$work" && mkdir -p "$work/program" "$work/modules"
cp "$bin/lua.exe" "$work/program/"
cp "$bin/lua53.dll" "$work/program/lua5.3.dll"
cp "$bin/VeskaService.dll" "$work/modules/"
{
  echo "LIBRARY lua53.dll"
  echo "EXPORTS"
  "$triple-objdump" -p "$bin/lua53.dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -nE 's/^[[:space:]]*\[[[:space:]]*[0-9]+\][[:space:]]+([A-Za-z_][A-Za-z0-9_]*)$/\1/p' |
    while read -r name; do echo "  ${line//lua_pushnil/$name}"; done
} >"$work/lua53.def"
"$triple-gcc" -shared -o "$work/program/lua53.dll" "$work/lua53.def" >"$work/link.log" 2>&1 ||
  { echo "FAIL: the forwarding DLL does not link: $(cat "$work/link.log")"; exit 1; }
# Nothing of Lua is in the forwarder: every export leads to lua5.3.dll.
forwarded=$("$triple-objdump" -p "$work/program/lua53.dll" | grep -c 'Forwarder RVA -- ')
exports=$(grep -c ' = ' "$work/lua53.def")
[ "$forwarded" -eq "$exports" ] || fail "$forwarded of the forwarder's $exports exports forward"

cd "$work" || exit 1
cat >"$work/receive.lua" <<'LUA'
require "VeskaService"
local loop = require "VeskaService.loop"
VeskaService.Greet = function(body) print("greeted " .. body) loop.stop() end
print(package.searchpath("VeskaService", package.cpath))
print("ready")
io.stdout:flush()
print(loop.run(15))
LUA
LUA_CPATH='Z:'"${work//\//\\}"'\modules\?.dll' timeout -k 2 "$limit" "$wine" "$work/program/lua.exe" receive.lua \
  </dev/null >"$work/lua.out" 2>"$work/lua.err" &
lua=$!
for ((i = 0; i < limit * 10; ++i)); do grep -q ready "$work/lua.out" && break; sleep 0.1; done
grep -q ready "$work/lua.out" || fail "lua.exe did not load the module through the forwarder: $(cat "$work/lua.out" "$work/lua.err")"
(cd "$bin" && timeout -k 2 "$limit" "$wine" kesp-send.exe --handler Greet --body '"through the forwarder"' </dev/null \
  >"$work/send.out" 2>"$work/send.err") || fail "kesp-send.exe: $(cat "$work/send.err")"
wait "$lua"; code=$?
sed -i 's/\r$//' "$work/lua.out" "$work/lua.err"
echo "lua.exe: $(tr '\n' ' ' <"$work/lua.out")"
[ "$code" -eq 0 ] || fail "lua.exe ended with $code: $(cat "$work/lua.err")"
grep -qi 'modules\\VeskaService\.dll$' "$work/lua.out" || fail "the module was not the one in modules: $(cat "$work/lua.out")"
grep -qx 'greeted through the forwarder' "$work/lua.out" || fail "no notification handled: $(cat "$work/lua.out" "$work/lua.err")"
grep -qx stop "$work/lua.out" || fail "loop.run did not end with stop: $(cat "$work/lua.out")"
[ $status -eq 0 ] && echo "lua.exe loads the module through a forwarding lua53.dll and handles a notification"
exit $status
