#!/usr/bin/env bash
# c_host_from_install.sh BUILD_DIR SOURCE_DIR VERSION: cmake --install into a
# fresh prefix, builds examples/c_host against it with find_package (and once
# with pkg-config), then runs it on the installed module: notifications from
# the installed kesp-send reach its handler, its timer ticks meanwhile, and
# SIGTERM ends it with code 0.
set -euo pipefail
build="$1"; source_dir="$2"; version="$3"
work="$(mktemp -d)"
prefix="$work/prefix"
export KESP_IPC_DIR="$work/ipc"
host_pid=""
trap '[ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null; rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
lib="$prefix/lib"
soname="$(readelf -d "$lib/libveska_platform.so.1.0.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
[ "$soname" = libveska_platform.so.1 ] || { echo "libveska_platform has soname '$soname'"; exit 1; }
readelf -d "$lib/lua/5.3/VeskaService.so" | grep -q 'NEEDED.*\[libveska_platform.so.1\]'
test -f "$prefix/include/veska/loop.h"

example="$source_dir/examples/c_host"
cmake -S "$example" -B "$work/c_host" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/c_host" >/dev/null
readelf -d "$work/c_host/veska-c-host" | grep -q 'NEEDED.*\[libveska_platform.so.1\]'

export PKG_CONFIG_PATH="$lib/pkgconfig"
[ "$(pkg-config --modversion veska_platform)" = "$version" ]
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror "$example/c_host.c" -o "$work/pc-c-host" \
   $(pkg-config --cflags --libs veska_platform lua5.3) -Wl,-rpath,"$lib"
"$work/pc-c-host" --help | grep -q "usage: veska-c-host"

export LUA_CPATH_5_3="$lib/lua/5.3/?.so;;"
host="$work/c_host/veska-c-host"
"$host" "$example/greeter.lua" 20 >"$work/out" 2>"$work/err" &
host_pid=$!
tries=0
until grep -qx listening "$work/out"; do
  kill -0 "$host_pid" 2>/dev/null || { cat "$work/out" "$work/err"; exit 1; }
  tries=$((tries + 1)); [ "$tries" -lt 200 ] || { cat "$work/out" "$work/err"; exit 1; }
  sleep 0.05
done
# Greetings until one arrives after the timer has ticked.
tries=0
until grep -q '^hello, c host (after [1-9][0-9]* ticks)$' "$work/out"; do
  tries=$((tries + 1)); [ "$tries" -lt 100 ] || { cat "$work/out" "$work/err"; exit 1; }
  "$prefix/bin/kesp-send" --handler Greet --body '{"name": "c host"}'
  sleep 0.05
done
kill -TERM "$host_pid"
status=0
wait "$host_pid" || status=$?
host_pid=""
[ "$status" -eq 0 ] || { echo "veska-c-host ended with $status"; cat "$work/out" "$work/err"; exit 1; }
grep -q "signal 15, ending after" "$work/err" || { cat "$work/err"; exit 1; }
cat "$work/out"
echo "the C host built against the install dispatched notifications in its own poll loop"
