#!/usr/bin/env bash
# The end-to-end demonstration of the crash-report library, all on
# 127.0.0.1 and in a temporary folder: the local crash collector, the
# minimal crash handler with a fresh report database, and crashme, which
# crashes in a named function. It shows the report going to pending, its
# upload arriving at the collector, and lldb's backtrace of the crashing
# thread from the minidump.
#
#   scripts/demo.sh [BUILD_DIR]      (default build/release)
set -euo pipefail

build=${1:-build/release}
collector=$build/tools/crash-collector/crash-collector
handler=$build/tools/crashreport-handler/crashreport-handler
crashme=$build/tools/crashme/crashme
for program in "$collector" "$handler" "$crashme"; do
  if [[ ! -x $program ]]; then
    echo "demo: $program is not built (run 'make demo')" >&2
    exit 1
  fi
done
command -v lldb >/dev/null || { echo "demo: lldb is not installed (run 'make deps')" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/crashreport-demo.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "demo: $*" >&2
  for log in "$tmp"/*.log; do
    [[ -s $log ]] && { echo "--- $(basename "$log")" >&2; cat "$log" >&2; }
  done
  exit 1
}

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

# The named handler socket lives in a runtime folder of this run only.
export XDG_RUNTIME_DIR=$tmp/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
service=crashreport-demo
database=$tmp/database
uploads=$tmp/uploads

section "Crash collector"
"$collector" --port=0 --dir="$uploads" >"$tmp/collector.log" 2>&1 &
pids+=($!)
wait_for 10 grep -q "^crash-collector listening on 127.0.0.1:[0-9]*$" "$tmp/collector.log" ||
  fail "the collector did not start"
port=$(sed -n 's/^crash-collector listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/collector.log")
url=http://127.0.0.1:$port/submit
head -n 1 "$tmp/collector.log"

section "Crash handler"
"$handler" --database="$database" --mach-service="$service" --url="$url" \
  --annotation=prod=crashme --annotation=ver=1.0 2>"$tmp/handler.log" &
pids+=($!)
wait_for 10 test -S "$XDG_RUNTIME_DIR/crashpad/$service" || fail "the handler did not start"
echo "crashreport-handler serving '$service', database $database, uploads to $url"

section "crashme crashes in crashNullWrite"
status=0
# In a subshell of its own, whose standard error takes the shell's notice of
# the signal.
(
  "$crashme" --mach-service="$service" --annotation=demo=make-demo \
    --annotation-text="crashed on purpose" --no-forward null
  exit $?
) 2>"$tmp/crashme.log" || status=$?
if ((status > 128)); then
  echo "crashme ended by signal $((status - 128)) ($(kill -l $((status - 128))))"
else
  fail "crashme did not end by a signal (status $status)"
fi

section "Report written, pending upload"
wait_for 20 grep -q " pending: " "$tmp/handler.log" || fail "no report was written"
grep " pending: " "$tmp/handler.log"
report=$(sed -n 's/.* report \([0-9a-f-]*\) pending: .*/\1/p' "$tmp/handler.log" | head -n 1)
dump=$(sed -n 's/.* pending: \(.*\)$/\1/p' "$tmp/handler.log" | head -n 1)

section "Upload"
wait_for 30 grep -q "report $report \(uploaded\|not uploaded\): " "$tmp/handler.log" ||
  fail "the report was not uploaded"
grep "report $report \(uploaded\|not uploaded\): " "$tmp/handler.log"
grep -q "report $report uploaded: " "$tmp/handler.log" || fail "the upload failed"
"$handler" --database="$database" --list

section "What the collector stored"
upload_id=$(sed -n "s/.*report $report uploaded: \(.*\)$/\1/p" "$tmp/handler.log")
stored=$uploads/$upload_id
[[ -d $stored ]] || fail "the collector has no upload $upload_id"
(cd "$uploads" && find . -type f | sort | sed 's|^\./||')
python3 - "$stored/request.json" <<'EOF'
import json, sys
request = json.load(open(sys.argv[1]))
print("Content-Encoding:", request["headers"].get("Content-Encoding", "(none)"))
for name, value in sorted(request["fields"].items()):
    print(f"  field {name} = {value}")
for part in request["parts"]:
    if "filename" in part:
        print(f"  file  {part['name']} = {part['filename']} ({part['size']} bytes)")
EOF
cmp "$dump" "$stored/files/$report.dmp" || fail "the stored minidump differs from the report's"
echo "The stored minidump is byte for byte the report's."

section "lldb: the crashing thread's backtrace from the minidump"
timeout 120 lldb --no-lldbinit -c "$dump" "$crashme" --batch -o "thread list" -o bt \
  >"$tmp/lldb.out" 2>&1 || fail "lldb failed: $(cat "$tmp/lldb.out")"
cat "$tmp/lldb.out"
grep -q "frame #0: .*crashNullWrite" "$tmp/lldb.out" ||
  fail "the backtrace does not start in crashNullWrite"

section "Done: crash -> report -> upload -> backtrace"
