# greet_through HOST N PEER_COMMAND...: sourced by the install tests. Starts
# HOST on greeter.lua expecting N greetings, waits until it listens, runs
# each PEER_COMMAND (one string each, run by bash) and checks that the host
# ended with code 0 after printing a greeting per peer. The host's output
# goes to OUTPUT_FILE.
greet_through() {
  local host="$1" count="$2"; shift 2
  local output="$OUTPUT_FILE"
  "$host" "$(dirname "${BASH_SOURCE[0]}")/greeter.lua" "$count" >"$output" 2>&1 &
  local pid=$!
  local tries=0
  until grep -qx ready "$output"; do
    kill -0 "$pid" 2>/dev/null || { cat "$output"; return 1; }
    tries=$((tries + 1)); [ "$tries" -lt 400 ] || { kill "$pid"; cat "$output"; return 1; }
    sleep 0.05
  done
  for peer in "$@"; do bash -c "$peer"; done
  wait "$pid"
  local greeted
  greeted="$(grep -c '^greeted ' "$output")"
  [ "$greeted" -eq "$count" ] || { cat "$output"; return 1; }
  cat "$output"
}
