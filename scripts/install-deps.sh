#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
set -euo pipefail
usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; }  # the comment above
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  "") ;;
  *) echo "install-deps.sh: takes no arguments" >&2; usage >&2; exit 2 ;;
esac

packages=(build-essential cmake pkg-config lua5.3 liblua5.3-dev libjson-c-dev rapidjson-dev
          libpugixml-dev libgtest-dev luarocks python3 openssl
          clang libclang-rt-14-dev llvm  # the fuzz targets; the clang build (llvm-ar for its LTO archives)
          mosquitto mosquitto-clients libmosquitto-dev  # kesp-relay, its broker tests
          libx11-dev  # veska/loop.h compiled beside X11
          lua-luv lua-posix lua-cqueues  # the event loops of the VeskaService.loop tests
          python3-venv  # the Python client's pip install test
          help2man man-db  # the man pages, made from --help, and their test
          libsystemd-dev systemd  # veska-host's readiness for systemd, the units' test
          libmicrohttpd-dev prometheus)  # --metrics of veska-host and kesp-relay; promtool and the scrape test
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
# While another install holds the package manager's locks, apt-get waits for
# them (up to 10 minutes, saying by whom they are held) instead of failing.
wait_for_lock=(-o DPkg::Lock::Timeout=600)
"${sudo[@]}" apt-get "${wait_for_lock[@]}" update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${wait_for_lock[@]}" install -y -qq "${missing[@]}"
