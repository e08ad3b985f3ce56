#!/usr/bin/env bash
# acked_interrupt.sh WINE BIN_DIR SCRIPT_DIR: Ctrl+C to veska-host under Wine
# while three kesp-send.exe --ack --lines peers stream into it, the handler
# recording each note it handles to a file. Afterwards each peer must know
# exactly which of its lines were handled: the lines it was told were
# acknowledged are the lines the handler recorded for it, from its first
# line on, nothing missing and nothing more; and every line whose send had
# ended before the Ctrl+C is among them. Figures are printed.
set -uo pipefail
wine="$1" bin="$2" scripts="$3"
limit=20
peers=3 lines=6000
export KESP_IPC_DIR="acked-interrupt-$$"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/script_helpers.sh"
# Waits up to the limit for a background process; sets code (124 when it
# had to be killed).
wait_pid() {
  local i
  for ((i = 0; i < limit * 20; ++i)); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$1" 2>/dev/null; then kill -KILL "$1"; wait "$1" 2>/dev/null; code=124; else wait "$1"; code=$?; fi
}

cd "$bin" || exit 1
for ((p = 1; p <= peers; ++p)); do
  seq 1 "$lines" | sed "s/.*/{\"head\":\"zindle:\/\/notify\/Count\",\"body\":{\"p\":$p,\"n\":&}}/" >"$work/lines$p"
done
"$wine" veska-host.exe "$scripts/acked_recorder.lua" "$work/handled" 20000 </dev/null >"$work/host.out" 2>"$work/host.err" &
host=$!
for ((i = 0; i < limit * 10; ++i)); do grep -q ready "$work/host.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$work/host.out" || { kill -KILL "$host"; fail "veska-host did not get ready: $(cat "$work/host.err")"; exit 1; }
declare -a senders
for ((p = 1; p <= peers; ++p)); do
  "$wine" kesp-send.exe --ack --lines -v <"$work/lines$p" >/dev/null 2>"$work/send$p.err" &
  senders[p]=$!
done
# Mid-stream: the handler is well under way and far from the end.
for ((i = 0; i < limit * 100; ++i)); do
  [ "$(wc -l <"$work/handled" 2>/dev/null || echo 0)" -ge 500 ] && break
  sleep 0.01
done
# The last line of each peer whose send had ended before the Ctrl+C: it was
# in the pipe or read at the stop, so it and all before it are handled.
declare -a before
for ((p = 1; p <= peers; ++p)); do
  before[p]=$(tr -d '\r' <"$work/send$p.err" | sed -n "s/^kesp-send: sent lines\\? \\([0-9]* to \\)\\?\\([0-9]*\\) to channel.*/\\2/p" | tail -1)
done
sent=$(now)
kill -INT "$host"
wait_pid "$host"
echo "veska-host ended $(since "$sent")s after Ctrl+C, code $code, $(wc -l <"$work/handled") notes handled"
[ "$code" -eq 0 ] || fail "veska-host: code $code after Ctrl+C: $(tr -d '\r' <"$work/host.err")"
tr -d '\r' <"$work/handled" >"$work/handled.txt"
short=0
for ((p = 1; p <= peers; ++p)); do
  wait_pid "${senders[p]}"
  err=$(tr -d '\r' <"$work/send$p.err")
  # What the peer was told: all lines (code 0), or how far the
  # acknowledgements went before the host stopped.
  if [ "$code" -eq 0 ]; then
    told=$lines
  elif told=$(grep -o 'packets after [0-9]* were not acknowledged' <<<"$err" | grep -o '[0-9]*') ||
       told=$(grep -o 'lines 1 to [0-9]*, all that were sent, were acknowledged' <<<"$err" | grep -o '[0-9]*' | tail -1); then
    :
  else
    fail "peer $p: code $code, no count of acknowledged lines: $err"
    continue
  fi
  grep -q 'handler raised\|dropped by the host' <<<"$err" && fail "peer $p: lines not handled: $err"
  # The handler's record of this peer must be exactly 1..told, in order.
  seen=$(awk -v p="$p" '$1 == p { ++n } END { print n + 0 }' "$work/handled.txt")
  gap=$(awk -v p="$p" '$1 == p && $2 != ++n { print "line " $2 " where " n " was due"; exit }' "$work/handled.txt")
  echo "peer $p: code $code, sent ${before[p]:-0} before the Ctrl+C, told $told of $lines lines were acknowledged, the handler saw $seen"
  [ "$told" -ge "${before[p]:-0}" ] || fail "peer $p: lines it had sent before the Ctrl+C were not handled: $err"
  [ -z "$gap" ] || fail "peer $p: the handler's record has a gap: $gap"
  [ "$seen" = "$told" ] || fail "peer $p: told $told lines were acknowledged, the handler saw $seen: $err"
  [ "$told" -lt "$lines" ] && short=1
done
[ "$short" -eq 1 ] || fail "every peer was handled to its end: the Ctrl+C did not come mid-stream"
exit $status
