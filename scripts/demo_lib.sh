# Shell helpers the demos share; sourced, never run. A demo keeps its run's
# files in $tmp and the ids of the processes it started in `pids`.

# Waits at most $1 seconds for the command after it to succeed.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

section() { printf '\n== %s\n' "$*"; }

# Ends the processes in `pids` and waits for them.
stop_started() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}

# Copies each log of the run that is not empty ($tmp/*.log) to standard
# error under its name: its last $1 lines, or all of it without $1.
show_logs() {
  local log
  for log in "$tmp"/*.log; do
    [[ -s $log ]] || continue
    echo "--- $(basename "$log")" >&2
    if [[ -n ${1-} ]]; then tail -n "$1" "$log" >&2; else cat "$log" >&2; fi
  done
}

# Starts the telemetry collector over TLS on a free port, with a CA and a
# leaf it makes in $2, its requests logged to $1, its own output in $3 and
# any further arguments passed on; once it listens, sets `collector_port`.
# Fails when it does not listen within 30 s.
start_telemetry_collector() {
  local requests=$1 certs=$2 output=$3
  shift 3
  python3 "$(dirname "${BASH_SOURCE[0]}")/../tools/telemetry-collector/telemetry_collector.py" \
    --port=0 --log="$requests" --make-certs="$certs" "$@" >"$output" 2>&1 &
  pids+=($!)
  wait_for 30 grep -qs "^telemetry-collector listening on 127.0.0.1:[0-9]*" "$output" || return 1
  collector_port=$(sed -n 's/^telemetry-collector listening on 127\.0\.0\.1:\([0-9]*\).*$/\1/p' \
    "$output" | head -n 1)
}
