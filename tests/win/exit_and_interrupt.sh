#!/usr/bin/env bash
# exit_and_interrupt.sh WINE BIN_DIR SCRIPT_DIR: real Windows processes under
# Wine, started and signalled from here (Wine turns SIGINT into the console's
# Ctrl+C). Each case must end within a generous limit; the times are printed.
# - lua.exe and a C host that end with the Lua state still open (os.exit(0),
#   exit()), twenty times each, and os.exit(0, true), which closes it;
# - Ctrl+C to stock lua.exe waiting in VeskaService.loop.run: "interrupted",
#   and lua.exe's own action does not follow;
# - a second Ctrl+C to veska-host while a handler is stuck: code 130;
# - a module whose first message window cannot be created: not started, with
#   the reason, and the next load starts it.
set -uo pipefail
wine="$1" bin="$2" scripts="$3"
limit=10
export KESP_IPC_DIR="exit-test-$$"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/script_helpers.sh"

# Runs a Windows program to its end; sets code and took (seconds).
run() {
  local start; start=$(now)
  timeout -k 2 "$limit" "$wine" "$@" </dev/null >"$work/out" 2>"$work/err"
  code=$?
  took=$(since "$start")
  sed -i 's/\r$//' "$work/out" "$work/err"
}

# Starts a Windows program in the background with its output in files.
start_bg() {
  "$wine" "$@" </dev/null >"$work/out" 2>"$work/err" &
  pid=$!
}
wait_for() {  # wait_for FILE TEXT: up to the limit
  local i
  for ((i = 0; i < limit * 10; ++i)); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
# Waits up to the limit for the background program; sets code (124 when it
# had to be killed) and took since start.
wait_bg() {
  local start="$1" i
  for ((i = 0; i < limit * 20; ++i)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; wait "$pid" 2>/dev/null; code=124; else wait "$pid"; code=$?; fi
  took=$(since "$start")
  sed -i 's/\r$//' "$work/out" "$work/err"
}

cd "$bin" || exit 1
echo "== ends with the Lua state open, twenty times each (seconds per run)"
for name in "os.exit(0)" "exit() in a C host" "os.exit(0, true)"; do
  times=""
  for ((i = 1; i <= 20; ++i)); do
    case "$name" in
      "os.exit(0)") run lua.exe -e "require 'VeskaService'; os.exit(0)" ;;
      "os.exit(0, true)") run lua.exe -e "require 'VeskaService'; os.exit(0, true)" ;;
      *) run exit_host.exe ;;
    esac
    times+=" $took"
    [ "$code" -eq 0 ] || { fail "$name, run $i: code $code after ${took}s: $(cat "$work/err")"; break; }
  done
  echo "$name:$times"
done

echo "== Ctrl+C to lua.exe in loop.run(60)"
start=$(now)
start_bg lua.exe "$scripts/wait_in_run.lua"
if wait_for "$work/out" ready; then
  sent=$(now)
  kill -INT "$pid"
  wait_bg "$sent"
  echo "ended ${took}s after Ctrl+C, code $code: $(grep -v ready "$work/out" | tr "\t\n" "  ")"
  [ "$code" -eq 0 ] || fail "lua.exe in loop.run: code $code after Ctrl+C: $(cat "$work/err")"
  grep -qx "true.interrupted" "$work/out" || fail "run did not answer \"interrupted\": $(cat "$work/out" "$work/err")"
  ! grep -q "interrupted!" "$work/err" || fail "Lua's own action ran: $(cat "$work/err")"
else
  wait_bg "$start"; fail "lua.exe did not get ready: $(cat "$work/out" "$work/err")"
fi

echo "== a second Ctrl+C to veska-host with a handler stuck"
start=$(now)
start_bg veska-host.exe "$scripts/stuck_handler.lua"
if wait_for "$work/out" ready && { "$wine" kesp-send.exe --handler Stuck --body 1 </dev/null >/dev/null 2>&1; wait_for "$work/err" stuck; }; then
  kill -INT "$pid"
  wait_for "$work/err" "stopping:" || fail "the first Ctrl+C started no stop"
  sent=$(now)
  kill -INT "$pid"
  wait_bg "$sent"
  echo "ended ${took}s after the second Ctrl+C, code $code"
  [ "$code" -eq 130 ] || fail "expected code 130 after the second Ctrl+C, got $code: $(cat "$work/err")"
else
  kill -INT "$pid" 2>/dev/null; wait_bg "$start"; fail "veska-host did not reach its stuck handler: $(cat "$work/out" "$work/err")"
fi

echo "== the first message window cannot be created"
run lua.exe -e "
package.cpath = 'window-failure\\\\?.dll'
require 'VeskaService'
print(require('VeskaService.loop').listening())
print(require('VeskaService.loop').run(0))
package.loaded.VeskaService = nil
require 'VeskaService'
print(require('VeskaService.loop').listening())"
echo "$(tr '\n\t' '| ' <"$work/out")"
grep -qx "false.cannot create its message window: error 1816" "$work/out" ||
  fail "the first load must not start: $(cat "$work/out" "$work/err")"
grep -qx "nil.cannot create its message window: error 1816" "$work/out" ||
  fail "loop.run must answer at once with the reason: $(cat "$work/out" "$work/err")"
grep -qx "true" "$work/out" || fail "the next load must start the service: $(cat "$work/out" "$work/err")"
exit $status
