#!/usr/bin/env bash
# The relay demo: builds veska-host, the module and kesp-relay, starts a
# private mosquitto on 127.0.0.1, veska-host on examples/handlers.lua and
# kesp-relay between them, publishes notifications with mosquitto_pub and
# shows what the handlers printed. Everything is stopped at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bash "$root/scripts/install-deps.sh"
build="$root/${VESKA_DEMO_BUILD_DIR:-build}"
echo "=== building the host, the module and kesp-relay in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESKA_BUILD_RELAY=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target veska-host VeskaService kesp-relay
bin="$build/bin"

work="$(mktemp -d)"
export KESP_IPC_DIR="$work/channel"   # a private channel directory
mkdir -m 700 "$KESP_IPC_DIR"
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

wait_for() {  # wait_for FILE TEXT: until FILE contains TEXT (10 s at most)
  for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "timed out waiting for '$2' in $1" >&2; cat "$1" >&2; exit 1
}

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null || echo 18883)
cat >"$work/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
persistence true
persistence_location $work/
user $(id -un)
log_dest file $work/broker.log
CONF
echo "=== starting: mosquitto on 127.0.0.1:$port"
mosquitto -c "$work/mosquitto.conf" 2>>"$work/broker.log" & pids+=($!)
wait_for "$work/broker.log" " running"

echo "=== starting: veska-host examples/handlers.lua"
"$bin/veska-host" "$root/examples/handlers.lua" >"$work/host.txt" 2>&1 & pids+=($!)
wait_for "$work/host.txt" "handlers ready"

echo "=== starting: kesp-relay --broker 127.0.0.1:$port --client-id relay-demo --verbose"
"$bin/kesp-relay" --broker "127.0.0.1:$port" --client-id relay-demo --verbose 2>"$work/relay.txt" & pids+=($!)
wait_for "$work/relay.txt" "subscribed to"

publish() {
  echo "--- mosquitto_pub -q 1 -t $1 -m '$2'"
  mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -t "$1" -m "$2"
}
publish veska/notify/Greet '{"name": "Ada"}'
publish veska/notify/Show '{"order": {"id": 42, "rush": true, "total": 19.5}}'
publish veska/notify/Show 'this is not JSON'
publish veska/notify/Greet '{"name": "Grace"}'
wait_for "$work/host.txt" "Grace"

echo "=== what kesp-relay reported"
cat "$work/relay.txt"
echo "=== what the host printed"
cat "$work/host.txt"
