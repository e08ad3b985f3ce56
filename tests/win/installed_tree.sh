#!/usr/bin/env bash
# installed_tree.sh WINE CMAKE BUILD_DIR LUA_TARBALL_DIR WORK_DIR TRIPLE: installs
# the Windows build into WORK_DIR/install as a user would (cmake --install),
# puts a stock Lua 5.3 in its bin folder (lua.exe and lua53.dll built here
# from the upstream tarball with its own mingw target and TRIPLE's compiler,
# i686-w64-mingw32 or x86_64-w64-mingw32, independently of the project's
# third-party build), and runs the installed programs under Wine:
# veska-host.exe and kesp-send.exe start and talk, and lua.exe finds the
# module in ..\lib\lua\5.3 by its default package.cpath.
set -uo pipefail
wine="$1" cmake="$2" build="$3" tarballs="$4" work="$5" triple="$6"
limit=20
export KESP_IPC_DIR="installed-tree-$$"
status=0
fail() { echo "FAIL: $*"; status=1; }

stock="$work/stock-lua"
if [ ! -f "$stock/src/lua53.dll" ] || [ ! -f "$stock/src/lua.exe" ]; then
  echo "== building a stock Lua 5.3 with its mingw target"
  rm -rf "$stock" && mkdir -p "$stock/tools"
  tar -xzf "$(ls "$tarballs"/lua5.3_*.orig.tar.gz | head -n1)" -C "$stock" --strip-components=1 || exit 1
  # The mingw target calls plain ar, ranlib and strip: the cross ones.
  for tool in ar ranlib strip; do ln -sf "$(command -v "$triple-$tool")" "$stock/tools/$tool"; done
  PATH="$stock/tools:$PATH" make -s -j2 -C "$stock/src" mingw CC="$triple-gcc" >"$work/stock-lua.log" 2>&1 ||
    { cat "$work/stock-lua.log"; exit 1; }
fi

install="$work/install"
rm -rf "$install"
"$cmake" --install "$build" --prefix "$install" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
cp "$stock/src/lua.exe" "$stock/src/lua53.dll" "$install/bin/"
# A mingw-built lua53.dll takes the compiler's runtime DLLs along (and what
# they import), as on the machine of a user who built it so: the i686 one
# libgcc_s_dw2-1.dll, the x86_64 one none.
runtime_dlls() { "$triple-objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: \(lib.*\.dll\)$/\1/p'; }
pending=$(runtime_dlls "$stock/src/lua53.dll")
lua_runtime=()
while [ -n "$pending" ]; do
  next=""
  for dll in $pending; do
    [ -f "$install/bin/$dll" ] && continue
    found=$("$triple-gcc" -print-file-name="$dll")
    [ -f "$found" ] || found="/usr/$triple/lib/$dll"
    cp "$found" "$install/bin/" || exit 1
    lua_runtime+=("$install/bin/$dll")
    next+=" $(runtime_dlls "$install/bin/$dll")"
  done
  pending=$next
done
echo "installed: $(cd "$install" && find . -name '*.exe' -o -name '*.dll' | sort | tr '\n' ' ')"
# The stock Lua and the module are of the build's architecture: a lua.exe
# loads only a module of its own bitness.
case "$triple" in i686-*) format=pei-i386 ;; x86_64-*) format=pei-x86-64 ;; esac
for file in "$stock/src/lua.exe" "$install/lib/lua/5.3/VeskaService.dll"; do
  "$triple-objdump" -f "$file" | grep -q "file format $format\$" || fail "$(basename "$file") is not $format: $("$triple-objdump" -f "$file")"
done

# Run from elsewhere, so that nothing is found through the current folder.
cd "$work" || exit 1
run() {
  timeout -k 2 "$limit" "$wine" "$@" </dev/null >"$work/out" 2>"$work/err"
  code=$?
  sed -i 's/\r$//' "$work/out" "$work/err"
}

for program in veska-host.exe kesp-send.exe; do
  run "$install/bin/$program" --help
  [ "$code" -eq 0 ] || fail "$program --help: code $code: $(cat "$work/err")"
done

run "$install/bin/lua.exe" -e "
require 'VeskaService'
print(package.searchpath('VeskaService', package.cpath))
print(require('VeskaService.loop').listening())"
echo "lua.exe: $(tr '\n' ' ' <"$work/out")"
grep -qi 'lib\\lua\\5\.3\\VeskaService\.dll$' "$work/out" || fail "lua.exe did not find the module in lib\\lua\\5.3: $(cat "$work/out" "$work/err")"
grep -qx true "$work/out" || fail "the module loaded by stock lua.exe does not listen: $(cat "$work/out" "$work/err")"

# Dropped into a folder of its own beside a program that has only Lua's DLLs:
# the module is one file, found through package.cpath.
rm -rf "$work/dropin" && mkdir -p "$work/dropin/program" "$work/dropin/modules"
cp "$install/bin/lua.exe" "$install/bin/lua53.dll" "${lua_runtime[@]}" "$work/dropin/program/"
cp "$install/lib/lua/5.3/VeskaService.dll" "$work/dropin/modules/"
LUA_CPATH='Z:'"${work//\//\\}"'\dropin\modules\?.dll' run "$work/dropin/program/lua.exe" -e "
require 'VeskaService'
print(require('VeskaService.loop').listening())"
echo "dropped in: $(tr '\n' ' ' <"$work/out")"
grep -qx true "$work/out" || fail "VeskaService.dll in a folder of its own does not load: $(cat "$work/out" "$work/err")"

# The installed host serves a notification from the installed kesp-send.
cat >"$work/quit.lua" <<'LUA'
require "VeskaService"
VeskaService.Quit = function(code) print("quit " .. code) io.stdout:flush() host.quit(code) end
print("ready")
io.stdout:flush()
LUA
"$wine" "$install/bin/veska-host.exe" quit.lua </dev/null >"$work/host.out" 2>"$work/host.err" &
host=$!
for ((i = 0; i < limit * 10; ++i)); do grep -q ready "$work/host.out" && break; sleep 0.1; done
run "$install/bin/kesp-send.exe" --handler Quit --body 7
[ "$code" -eq 0 ] || fail "kesp-send.exe: code $code: $(cat "$work/err")"
for ((i = 0; i < limit * 10; ++i)); do kill -0 "$host" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$host" 2>/dev/null; then
  kill -KILL "$host"; fail "the installed veska-host.exe did not end on Quit: $(cat "$work/host.out" "$work/host.err")"
else
  wait "$host"; code=$?
  [ "$code" -eq 7 ] || fail "the installed veska-host.exe ended with $code, not 7: $(cat "$work/host.out" "$work/host.err")"
fi
[ $status -eq 0 ] && echo "the installed tree works with a stock lua.exe and lua53.dll"
exit $status
