#!/usr/bin/env bash
# The demo: builds everything that installs (so that `cmake --install` of the
# same build folder works afterwards), starts veska-host on the example handlers,
# sends a few notifications with kesp-send, shows what the handlers printed
# and stops the host. CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs
# (default: one per processor), VESKA_DEMO_BUILD_DIR the build folder
# (default: build).
set -euo pipefail
usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; }  # the comment above
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  "") ;;
  *) echo "demo.sh: takes no arguments" >&2; usage >&2; exit 2 ;;
esac
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
build="$root/${VESKA_DEMO_BUILD_DIR:-build}"
echo "=== building in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

bin="$build/bin"
# A private channel directory, so the demo never meets another channel 33.
export KESP_IPC_DIR="$(mktemp -d)"
output="$KESP_IPC_DIR/host-output.txt"
cleanup() { [ -n "${host_pid:-}" ] && kill "$host_pid" 2>/dev/null || true; rm -rf "$KESP_IPC_DIR"; }
trap cleanup EXIT

echo "=== starting: veska-host examples/handlers.lua"
"$bin/veska-host" "$root/examples/handlers.lua" >"$output" 2>&1 &
host_pid=$!

send() {
  echo "--- kesp-send $*"
  "$bin/kesp-send" "$@" || echo "(kesp-send exited with $?)"
}
# The script prints "handlers ready" once it has loaded the module, which
# opens channel 33.
for _ in $(seq 100); do
  grep -q "handlers ready" "$output" && break
  kill -0 "$host_pid" 2>/dev/null || { cat "$output"; exit 1; }
  sleep 0.1
done

send --handler Greet --body '{"name": "Ada"}'
send --handler Show --body '{"order": {"id": 42, "items": [{"sku": "A-1", "qty": 2}, {"sku": "B-7", "qty": 1}], "rush": true, "total": 19.5}}'
send --handler NoSuchHandler --body '{"ignored": true}'
send 'this is not JSON'
send --handler Fail --body '[1, 2, 3]'
send '{"head": "zindle://notify/Show", "body": "sent as plain text"}'
send --handler Quit
wait "$host_pid" || true
host_pid=
echo "=== what the host printed (handler output; handler errors go to the debugger output, here stderr)"
cat "$output"
