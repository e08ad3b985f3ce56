#!/usr/bin/env bash
# test-win32.sh: builds the Windows binaries (scripts/build-win32.sh) and
# runs the Windows suite under Wine in build-win32/: the unit tests, the
# named-pipe channel tests, the end-to-end tests with veska-host.exe,
# kesp-send.exe and lua.exe, and the check of what each binary imports.
# The suite has its own Wine prefix, build-win32/wineprefix; its Wine
# server and every Wine process in it are stopped at the end, whatever
# happened.
set -uo pipefail
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-win32"
bash "$root/scripts/build-win32.sh" -DVESKA_BUILD_TESTS=ON || { echo "=== windows: BUILD FAILED"; exit 1; }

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
  echo "=== windows: creating the Wine prefix $WINEPREFIX"
  wineboot -i </dev/null >/dev/null 2>&1
else
  wineboot </dev/null >/dev/null 2>&1
fi
# Wine's display-less graphics driver: top-level windows (veska-host's stop
# window) exist without an X display.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1

echo "=== windows: tests under Wine"
# A test program that crashes before its first test has been seen under
# Wine on a loaded machine (a crash of Wine's process start, not of a test):
# a failed suite gets one more run, and its first output stays in the log.
cd "$build" && ctest --output-on-failure --repeat until-pass:2 -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}"
