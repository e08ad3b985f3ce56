#!/usr/bin/env bash
# build-win32.sh [--arch i686|x86_64] [CMAKE_OPTIONS...]: cross-builds the
# project for Windows: 32-bit (i686, the default) into build-win32/, 64-bit
# (x86_64) into build-win64/, with every program and DLL in BUILD/bin/.
#
# Installs what is missing first (scripts/install-deps-win32.sh), then
# cross-builds the third-party libraries from Debian's source packages into
# BUILD/third-party/prefix, once: Lua 5.3 (upstream mingw target:
# lua53.dll, lua.exe), json-c and pugixml (static), GoogleTest (static, from
# the sources that libgtest-dev ships). A later run reuses them.
set -euo pipefail
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
arch=i686
if [ "${1:-}" = "--arch" ]; then
  arch="${2:-}"; shift 2 || { echo "--arch needs i686 or x86_64" >&2; exit 2; }
fi
case "$arch" in
  i686) build_name=build-win32 ;;
  x86_64) build_name=build-win64 ;;
  *) echo "unknown architecture '$arch': i686 or x86_64" >&2; exit 2 ;;
esac
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps-win32.sh"

build="$root/$build_name"
third="$build/third-party"
prefix="$third/prefix"
triple=$arch-w64-mingw32
toolchain="$root/cmake/toolchain-$triple.cmake"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
mkdir -p "$third/downloads" "$third/src" "$third/work" "$prefix/bin" "$prefix/lib/pkgconfig" "$prefix/include"

# One stamp per library and version: present means built and installed.
built() { [ -f "$prefix/.built-$1" ]; }
mark_built() { touch "$prefix/.built-$1"; }

# apt-get source PACKAGE into downloads/ (sources only, no build).
fetch() {
  local package="$1"
  ls "$third/downloads/${package}_"*.dsc >/dev/null 2>&1 && return
  (cd "$third/downloads" && apt-get source --download-only -qq "$package" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  ls "$third/downloads/${package}_"*.dsc >/dev/null 2>&1 || { echo "apt-get source $package failed" >&2; exit 1; }
}

# Debian's source package, unpacked with its patches applied.
unpack_debian() {
  local package="$1" dir="$third/src/$1"
  [ -d "$dir" ] && return
  dpkg-source --no-check -x "$(ls "$third/downloads/${package}_"*.dsc | head -n1)" "$dir" >/dev/null
}

cmake_library() {
  local name="$1" source="$2"; shift 2
  cmake -S "$source" -B "$third/work/$name" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$third/work/$name" -j "$jobs" >/dev/null
  cmake --install "$third/work/$name" >/dev/null
}

if ! built lua-5.3; then
  echo "=== third party: Lua 5.3 (lua53.dll, lua.exe)"
  fetch lua5.3
  rm -rf "$third/work/lua"
  mkdir -p "$third/work/lua"
  # The upstream tarball builds with its own mingw target; Debian's patches
  # replace that build with libtool, so the pristine tarball is used.
  tar -xzf "$(ls "$third/downloads/lua5.3_"*.orig.tar.gz | head -n1)" -C "$third/work/lua" --strip-components=1
  # The mingw target calls plain `strip`, `ar` and `ranlib`, which must be
  # the cross ones.
  mkdir -p "$third/work/lua-tools"
  for tool in strip ar ranlib; do ln -sf "$(command -v $triple-$tool)" "$third/work/lua-tools/$tool"; done
  PATH="$third/work/lua-tools:$PATH" make -s -C "$third/work/lua/src" mingw \
    CC="$triple-gcc-posix -std=gnu99 -static-libgcc" >/dev/null
  src="$third/work/lua/src"
  cp "$src/lua53.dll" "$src/lua.exe" "$prefix/bin/"
  cp "$src/lua.h" "$src/luaconf.h" "$src/lualib.h" "$src/lauxlib.h" "$src/lua.hpp" "$prefix/include/"
  # An import library for linking against lua53.dll, from its export table.
  { echo "LIBRARY lua53.dll"; echo "EXPORTS"
    $triple-objdump -p "$src/lua53.dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
      sed -nE 's/^[[:space:]]*\[[[:space:]]*[0-9]+\][[:space:]]+([A-Za-z_][A-Za-z0-9_]*)$/\1/p'; } >"$third/work/lua/lua53.def"
  $triple-dlltool -d "$third/work/lua/lua53.def" -D lua53.dll -l "$prefix/lib/liblua53.dll.a"
  cat >"$prefix/lib/pkgconfig/lua5.3.pc" <<PC
prefix=$prefix
Name: Lua
Description: Lua 5.3 as lua53.dll
Version: 5.3.6
Libs: -L\${prefix}/lib -llua53
Cflags: -I\${prefix}/include
PC
  mark_built lua-5.3
fi

if ! built json-c; then
  echo "=== third party: json-c (static)"
  fetch json-c
  unpack_debian json-c
  cmake_library json-c "$third/src/json-c" -DBUILD_STATIC_LIBS=ON -DDISABLE_WERROR=ON -DBUILD_TESTING=OFF \
    -DBUILD_APPS=OFF -DDISABLE_EXTRA_LIBS=ON
  mark_built json-c
fi

if ! built pugixml; then
  echo "=== third party: pugixml (static)"
  fetch pugixml
  unpack_debian pugixml
  cmake_library pugixml "$third/src/pugixml" -DPUGIXML_BUILD_TESTS=OFF
  mark_built pugixml
fi

if ! built googletest; then
  echo "=== third party: GoogleTest (static, from /usr/src/googletest)"
  cmake_library googletest /usr/src/googletest -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON
  mark_built googletest
fi

echo "=== VeskaService for Windows ($arch): build in $build"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$prefix" \
  -DVESKA_THIRD_PARTY_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j "$jobs"
