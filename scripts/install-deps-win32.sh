#!/usr/bin/env bash
# Installs what the Windows cross-build and its tests under Wine need, when
# missing: the i386 architecture, the mingw-w64 compilers with POSIX threads
# for 32-bit (i686) and 64-bit (x86_64) Windows, Wine with its 32-bit and
# 64-bit parts, and deb-src entries so that `apt-get source` can fetch the
# third-party sources. Runs apt-get through sudo when not root.
set -euo pipefail
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive

packages=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
          g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          wine wine32:i386 wine64 cmake make dpkg-dev libgtest-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

need_update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "Adding the i386 architecture (for wine32)"
  "${sudo[@]}" dpkg --add-architecture i386
  need_update=1
fi

# apt-get source needs deb-src entries. Each deb822 file that lists only
# binary archives gets a source twin with the same mirrors and suites; a
# classic sources.list gets deb-src lines beside its deb lines.
has_deb_src() {
  grep -Eqs '^[[:space:]]*deb-src[[:space:]]|^Types:.*deb-src' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
}
if ! has_deb_src; then
  echo "Adding deb-src entries for apt-get source"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    grep -q '^Types:.*\bdeb\b' "$f" || continue
    twin="/etc/apt/sources.list.d/$(basename "$f" .sources)-src.sources"
    sed -E 's/^Types:.*/Types: deb-src/' "$f" | "${sudo[@]}" tee "$twin" >/dev/null
  done
  if [ -f /etc/apt/sources.list ] && grep -Eq '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list; then
    sed -nE 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list |
      "${sudo[@]}" tee /etc/apt/sources.list.d/veska-deb-src.list >/dev/null
  fi
  need_update=1
fi

if [ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ]; then
  "${sudo[@]}" apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
