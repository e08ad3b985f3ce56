#!/usr/bin/env bash
# interrupted_run.sh WINE BIN_DIR LOOP_SCRIPT_DIR: Ctrl+C (Wine turns SIGINT
# into the console's CTRL_C_EVENT) to stock lua.exe in loop.run(60) while
# kesp-send.exe streams notifications into it: at full speed, at a slow
# pace, and with handlers that run loops of their own. run must return
# "interrupted", no handler be charged with it (lua.exe's own action, which
# raises "interrupted!" in the next Lua code, does not run), and the script
# go on and end with code 0 after closing its state. The times are printed.
set -uo pipefail
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
wine="$1" bin="$2" scripts="$3"
limit=20
export KESP_IPC_DIR="interrupt-test-$$"
work="$(mktemp -d)"
sender=""
cleanup() {
  [ -n "$sender" ] && kill "$sender" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/script_helpers.sh"

note='{"head":"zindle://notify/Count","body":1}'
# The notes, endlessly: at once, or one every 2 ms or so.
full_speed() { yes "$note"; }
slow_pace() { while echo "$note"; do sleep 0.002; done; }

wait_for() {  # wait_for FILE TEXT: up to the limit
  local i
  for ((i = 0; i < limit * 10; ++i)); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# interrupt NAME FEED [SCRIPT_ARGUMENT]
interrupt() {
  local name="$1" feed="$2" i
  echo "== Ctrl+C to lua.exe in loop.run(60), notes $name"
  "$wine" lua.exe "$scripts/interrupted_run.lua" ${3:+"$3"} </dev/null >"$work/out" 2>"$work/err" &
  local pid=$!
  if ! wait_for "$work/out" ready; then
    kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
    fail "$name: lua.exe did not get ready: $(cat "$work/out" "$work/err")"; return
  fi
  { "$feed" | "$wine" kesp-send.exe --lines >/dev/null 2>&1; } &
  sender=$!
  wait_for "$work/out" streaming || fail "$name: no notification arrived"
  sleep 0.5
  local sent; sent=$(now)
  kill -INT "$pid"
  for ((i = 0; i < limit * 20; ++i)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  local code
  if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; wait "$pid" 2>/dev/null; code=124; else wait "$pid"; code=$?; fi
  local took; took=$(since "$sent")
  # The sender's next send fails once lua.exe is gone, and it ends.
  for ((i = 0; i < limit * 20; ++i)); do kill -0 "$sender" 2>/dev/null || break; sleep 0.05; done
  kill "$sender" 2>/dev/null; wait "$sender" 2>/dev/null; sender=""
  sed -i 's/\r$//' "$work/out" "$work/err"
  echo "ended ${took}s after Ctrl+C, code $code: $(tr '\n' '|' <"$work/out")"
  [ "$code" -eq 0 ] || fail "$name: code $code: $(cat "$work/err")"
  [ "$(tr '\n' '|' <"$work/out")" = "ready|streaming|run interrupted|handler_errors 0|closed|" ] ||
    fail "$name: $(cat "$work/out" "$work/err")"
  ! grep -q "interrupted!" "$work/err" || fail "$name: a handler was charged with the Ctrl+C: $(cat "$work/err")"
}

cd "$bin" || exit 1
interrupt "at full speed" full_speed
interrupt "at a slow pace" slow_pace
interrupt "at full speed, handlers running loops" full_speed nested
exit $status
