#!/usr/bin/env bash
# without_optional_packages.sh SOURCE_DIR CMAKE: hides libmosquitto and
# libmicrohttpd from pkg-config (a pkg-config folder with every other package
# of the system's search path) and disables find_package(GTest), then: asking
# for the relay fails at configure time naming libmosquitto, and asking for
# metrics naming libmicrohttpd; a default configure succeeds, says the relay
# and --metrics are left out and has no kesp-relay target; the module,
# veska-host and kesp-send build and run, and veska-host --metrics says the
# build has no metrics support.
set -euo pipefail
source_dir="$1"; cmake="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mkdir "$work/pkgconfig"
IFS=: read -ra search_path <<<"$(pkg-config --variable pc_path pkg-config)"
for dir in "${search_path[@]}"; do
  [ -d "$dir" ] || continue
  for pc in "$dir"/*.pc; do
    [ -e "$pc" ] || continue
    name="$(basename "$pc")"
    [ "$name" = libmosquitto.pc ] || [ "$name" = libmicrohttpd.pc ] || [ -e "$work/pkgconfig/$name" ] || ln -s "$pc" "$work/pkgconfig/$name"
  done
done
export PKG_CONFIG_LIBDIR="$work/pkgconfig" PKG_CONFIG_PATH=""
if pkg-config --exists libmosquitto; then echo "libmosquitto is still visible"; exit 1; fi
if pkg-config --exists libmicrohttpd; then echo "libmicrohttpd is still visible"; exit 1; fi
pkg-config --exists json-c pugixml lua5.3 || { echo "the hidden search path lost json-c, pugixml or lua5.3"; exit 1; }

hidden=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_BUILD_TYPE=Debug -DVESKA_BUILD_BENCH=OFF)

if "$cmake" -S "$source_dir" -B "$work/relay-required" "${hidden[@]}" -DVESKA_BUILD_RELAY=ON \
     >"$work/required.log" 2>&1; then
  echo "configure with -DVESKA_BUILD_RELAY=ON succeeded without libmosquitto"; exit 1
fi
grep -q libmosquitto "$work/required.log" || { cat "$work/required.log"; exit 1; }
if "$cmake" -S "$source_dir" -B "$work/metrics-required" "${hidden[@]}" -DVESKA_BUILD_METRICS=ON \
     >"$work/metrics-required.log" 2>&1; then
  echo "configure with -DVESKA_BUILD_METRICS=ON succeeded without libmicrohttpd"; exit 1
fi
grep -q libmicrohttpd "$work/metrics-required.log" || { cat "$work/metrics-required.log"; exit 1; }

"$cmake" -S "$source_dir" -B "$work/build" "${hidden[@]}" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
grep -q "kesp-relay is not built: libmosquitto not found" "$work/configure.log" || { cat "$work/configure.log"; exit 1; }
grep -q -- "--metrics is not built: libmicrohttpd not found" "$work/configure.log" || { cat "$work/configure.log"; exit 1; }
if "$cmake" --build "$work/build" --target help | grep -q "kesp-relay"; then
  echo "a kesp-relay target exists without libmosquitto"; exit 1
fi
"$cmake" --build "$work/build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
  --target VeskaService veska-host kesp-send >"$work/build.log" 2>&1 || { tail -40 "$work/build.log"; exit 1; }
"$work/build/bin/veska-host" --version
"$work/build/bin/kesp-send" --version
[ -f "$work/build/lib/VeskaService.so" ] || { echo "no VeskaService.so"; ls -R "$work/build/lib"; exit 1; }
status=0
"$work/build/bin/veska-host" --metrics 9100 /dev/null 2>"$work/metrics.err" || status=$?
[ "$status" = 2 ] && grep -q "veska-host: --metrics: this build has no metrics support" "$work/metrics.err" ||
  { echo "veska-host --metrics without libmicrohttpd: exit $status"; cat "$work/metrics.err"; exit 1; }
echo "the module, veska-host and kesp-send built without GoogleTest, libmosquitto and libmicrohttpd"
