#!/usr/bin/env bash
# build_against_install.sh BUILD_DIR SOURCE_DIR VERSION: cmake --install into a
# fresh prefix, then builds the README's C example (examples/c_peer) and an
# XML program against the installed libraries, once with pkg-config and once
# with find_package, and has the installed veska-host receive what the
# example peers send.
set -euo pipefail
build="$1"; source_dir="$2"; version="$3"
work="$(mktemp -d)"
prefix="$work/prefix"
export KESP_IPC_DIR="$work/ipc"
OUTPUT_FILE="$work/host-output"
trap 'rm -rf "$work"' EXIT
source "$source_dir/tests/install/greet_through.sh"

cmake --install "$build" --prefix "$prefix" >/dev/null
lib="$prefix/lib"

# Versioned shared objects, and the programs and the module need them by
# their soname.
for name in kespIPC kespXML; do
  soname="$(readelf -d "$lib/lib$name.so.1.0.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
  [ "$soname" = "lib$name.so.1" ] || { echo "lib$name has soname '$soname'"; exit 1; }
  [ "$(readlink "$lib/lib$name.so.1")" = "lib$name.so.1.0.0" ]
  [ "$(readlink "$lib/lib$name.so")" = "lib$name.so.1" ]
done
readelf -d "$prefix/bin/kesp-send" | grep -q 'NEEDED.*\[libkespIPC.so.1\]'
readelf -d "$lib/lua/5.3/VeskaService.so" | grep -q 'NEEDED.*\[libkespIPC.so.1\]'

# The programs say the project's version.
[ "$("$prefix/bin/kesp-send" --version)" = "kesp-send $version" ]
[ "$("$prefix/bin/veska-host" --version)" = "veska-host $version" ]

example="$source_dir/examples/c_peer/send_notification.c"
cflags=(-std=c11 -Wall -Wextra -Werror)

# pkg-config: the .pc files find their prefix from where they lie.
export PKG_CONFIG_PATH="$lib/pkgconfig"
[ "$(pkg-config --modversion kespIPC)" = "$version" ]
[ "$(pkg-config --modversion kespXML)" = "$version" ]
# shellcheck disable=SC2046
cc "${cflags[@]}" "$example" -o "$work/pc-peer" $(pkg-config --cflags --libs kespIPC) -Wl,-rpath,"$lib"
# shellcheck disable=SC2046
cc "${cflags[@]}" "$source_dir/tests/install/xml_round_trip.c" -o "$work/pc-xml" \
   $(pkg-config --cflags --libs kespXML) -Wl,-rpath,"$lib"

# find_package: another CMake project.
cmake -S "$source_dir/tests/install/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
      -DEXAMPLE_PEER_SOURCE="$example" -DVESKA_PROJECT_VERSION="$version" \
      -DCMAKE_C_FLAGS="${cflags[*]}" >/dev/null
cmake --build "$work/consumer" >/dev/null

for xml in "$work/pc-xml" "$work/consumer/xml-round-trip"; do
  [ "$("$xml" '<a x="1"> <b>t &amp; u</b></a>')" = '<a x="1"><b>t &amp; u</b></a>' ]
done
greet_through "$prefix/bin/veska-host" 2 \
  "'$work/pc-peer' Greet '{\"name\": \"pkg-config\"}'" \
  "'$work/consumer/example-peer' Greet '{\"name\": \"find_package\"}'"
echo "the example peer built against the install both ways reached the installed host"
