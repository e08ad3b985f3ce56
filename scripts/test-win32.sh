#!/usr/bin/env bash
# test-win32.sh [--arch i686|x86_64] [CTEST_OPTIONS...]: builds the Windows
# binaries (scripts/build-win32.sh) and runs the Windows suite under Wine:
# the unit tests, the named-pipe channel tests, the end-to-end tests with
# veska-host.exe, kesp-send.exe and lua.exe, and the check of what each
# binary imports. The 32-bit build (i686, the default) is in build-win32/,
# the 64-bit one (x86_64) in build-win64/. CTEST_OPTIONS select a subset
# (-R, -L). Each build has its own Wine prefix, BUILD/wineprefix (32-bit or
# 64-bit, as its binaries); its Wine server and every Wine process in it
# are stopped at the end, whatever happened.
set -uo pipefail
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
arch=i686
if [ "${1:-}" = "--arch" ]; then arch="${2:-}"; shift 2 || { echo "--arch needs i686 or x86_64" >&2; exit 2; }; fi
case "$arch" in
  i686) build_name=build-win32 wine_arch=win32 ;;
  x86_64) build_name=build-win64 wine_arch=win64 ;;
  *) echo "unknown architecture '$arch': i686 or x86_64" >&2; exit 2 ;;
esac
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/$build_name"
bash "$root/scripts/build-win32.sh" --arch "$arch" -DVESKA_BUILD_TESTS=ON || { echo "=== windows ($arch): BUILD FAILED"; exit 1; }

# The same settings as the CTest emulator line (cmake/VeskaWine.cmake).
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG="-all,+debugstr"
export WINEDLLOVERRIDES="mscoree,mshtml="
stop_wine() {
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
}
trap stop_wine EXIT

# One Wine server and its system processes for the whole run, started
# here with their output away from CTest: started by a test instead, they
# would keep that test's output pipe open and CTest would wait for it until
# the time-out. The prefix is created on the first run.
wineserver -p
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "=== windows ($arch): creating the Wine prefix $WINEPREFIX"
  WINEARCH=$wine_arch wineboot -i </dev/null >/dev/null 2>&1
else
  wineboot </dev/null >/dev/null 2>&1
fi
# Wine's display-less graphics driver: top-level windows (veska-host's stop
# window) exist without an X display. The desktop process reads the driver
# when it starts, so a prefix that did not have it yet is started again.
if ! grep -q '^"Graphics"="null"' "$WINEPREFIX/user.reg" 2>/dev/null; then
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
  stop_wine
  wineserver -p
  wineboot </dev/null >/dev/null 2>&1
fi

echo "=== windows ($arch): tests under Wine"
# A test program that crashes before its first test has been seen under
# Wine on a loaded machine (a crash of Wine's process start, not of a test):
# a failed suite gets one more run, and its first output stays in the log.
cd "$build" && ctest --output-on-failure --repeat until-pass:2 -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" "$@"
