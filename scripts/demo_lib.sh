# Shell helpers the demos share; sourced, never run.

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
