#!/usr/bin/env bash
# The end-to-end demonstration of ZorvatCrashHandler, all on 127.0.0.1 and in
# a temporary folder: two local crash collectors (the crash-collection
# endpoint, "Backtrace" in the handler's logs, and a Sentry-like endpoint),
# and crashme, which starts the crash handler with a fresh report database
# and crashes in a named function.
#
#   1. Sequential dual upload: every report is enrolled
#      ("SentrySequentialUploadPercentage=100"), so it goes to Backtrace and
#      then to Sentry.
#   2. Routing by percentages: the crashing client carries
#      "UploadPercentage=0" and "SentryUploadPercentage=100", so the draw
#      always falls in the Sentry range.
#
# It prints the handler's command-line and routing lines (secrets redacted),
# what each collector received (form fields and the "<uuid>.dmp" file) and
# lldb's backtrace of the crashing thread from a received minidump, and the
# crash telemetry a crash sends to a local telemetry collector over TLS.
# Last, taskdemo runs the task scheduler's frame loop under the profiler and
# writes the .raw image and the .html page of its own run into
# BUILD_DIR/profiler-capture, for a browser to open; then a second taskdemo
# keeps its frames going with the profiler's control socket listening, and
# kzctl steers it: profiling on, a capture into a slot, and a stream whose
# recording kzdump reads (kept in BUILD_DIR/profiler-capture too).
#
#   scripts/demo.sh [BUILD_DIR]      (default build/release)
set -euo pipefail

build=${1:-build/release}
collector=$build/tools/crash-collector/crash-collector
built_handler=$build/crashhandler/ZorvatCrashHandler
crashme=$build/tools/crashme/crashme
for program in "$collector" "$built_handler" "$crashme"; do
  if [[ ! -x $program ]]; then
    echo "demo: $program is not built (run 'make demo')" >&2
    exit 1
  fi
done
command -v lldb >/dev/null || { echo "demo: lldb is not installed (run 'make deps')" >&2; exit 1; }
command -v python3 >/dev/null || { echo "demo: python3 is not installed (run 'make deps')" >&2; exit 1; }
command -v protoc >/dev/null || { echo "demo: protoc is not installed (run 'make deps')" >&2; exit 1; }

# wait_for, section, stop_started, show_logs, start_telemetry_collector.
source "$(dirname "$0")/demo_lib.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/crashhandler-demo.XXXXXX")
pids=()
cleanup() {
  stop_started
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "demo: $*" >&2
  show_logs
  exit 1
}

# True when process $1 has ended (a zombie that nobody reaps counts).
ended() {
  [[ ! -e /proc/$1/stat ]] && return 0
  local state
  state=$(sed 's/^.*) \(.\).*$/\1/' "/proc/$1/stat" 2>/dev/null) || return 0
  [[ $state == Z ]]
}

# The handler's lock files, runtime sockets and caches stay in this run's
# folder.
export XDG_RUNTIME_DIR=$tmp/run XDG_CACHE_HOME=$tmp/cache XDG_STATE_HOME=$tmp/state
mkdir -m 700 "$XDG_RUNTIME_DIR" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
database=$tmp/database

# Starts a collector storing into $tmp/$1; sets `port`.
start_collector() {
  local name=$1
  "$collector" --port=0 --dir="$tmp/$name" >"$tmp/$name-collector.log" 2>&1 &
  pids+=($!)
  wait_for 10 grep -q "^crash-collector listening on 127.0.0.1:[0-9]*$" "$tmp/$name-collector.log" ||
    fail "the $name collector did not start"
  port=$(sed -n 's/^crash-collector listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' \
    "$tmp/$name-collector.log")
  echo "$name collector: $(head -n 1 "$tmp/$name-collector.log"), storing in $tmp/$name"
}

section "Collectors"
start_collector backtrace
# The queries stand for what real endpoints take as credentials: they go on
# the wire, never into the handler's log lines.
backtrace_url="http://127.0.0.1:$port/post?format=minidump&token=demo-url-token"
start_collector sentry
sentry_url="http://127.0.0.1:$port/api/1/minidump/?sentry_key=demo-sentry-key"
secrets=(demo-url-token demo-sentry-key demo-annotation-secret)

# The telemetry ingestion services, over TLS with a CA that openssl makes for
# this run. The handler trusts the CA through the bundle beside its own
# executable (ssl/cacert.pem), so it runs from a copy in this run's folder,
# and --baseUrl points every service host at the collector.
section "Telemetry collector"
start_telemetry_collector "$tmp/telemetry.jsonl" "$tmp/telemetry-certs" \
  "$tmp/telemetry-collector.log" || fail "the telemetry collector did not start"
telemetry_port=$collector_port
echo "telemetry collector: listening on 127.0.0.1:$telemetry_port over HTTPS"
mkdir -p "$tmp/bin/ssl"
cp "$built_handler" "$tmp/bin/ZorvatCrashHandler"
cp "$tmp/telemetry-certs/ca.pem" "$tmp/bin/ssl/cacert.pem"
handler=$tmp/bin/ZorvatCrashHandler
telemetry_base_url="https://127.0.0.1:$telemetry_port/"
# The ephemeral-counters service's key, made up for the demo; it travels in
# the environment, never on the command line.
export ZORVAT_EPHEMERAL_COUNTERS_API_KEY=0F1E2D3C-4B5A-4697-8877-665544332211
secrets+=("$ZORVAT_EPHEMERAL_COUNTERS_API_KEY")

# Runs crashme once as crash number $1, with the rest as its arguments; it
# starts the handler, which writes to the same log. Sets `handler_log` and
# `report` (the report's UUID) once the handler has ended.
crash() {
  local number=$1
  shift
  handler_log=$tmp/crash$number.log
  local pid_file=$tmp/handler$number.pid
  local status=0
  # In a subshell of its own, whose standard error takes the shell's notice
  # of the signal (with crashme's whole command line); crashme's own, which
  # the handler inherits, is the handler's log.
  (
    "$crashme" --handler="$handler" --database="$database" --url="$backtrace_url" \
      --enable-uploads --handler-pid-file="$pid_file" \
      --handler-argument=--crashCounter --handler-argument=DemoCrashCounter \
      --handler-argument=--sentryUrl --handler-argument="$sentry_url" \
      --handler-argument=--sentry-upload-via-crashpad \
      --handler-argument=--no-rate-limit \
      --handler-argument=--baseUrl --handler-argument="$telemetry_base_url" \
      --handler-argument=--channel --handler-argument=demo-channel \
      --handler-annotation=Format=minidump \
      --handler-annotation=Token=demo-annotation-secret \
      --no-forward "$@" null 2>"$handler_log"
    exit $?
  ) 2>"$tmp/crash$number-shell.out" || status=$?
  if ((status > 128)); then
    echo "crashme ended by signal $((status - 128)) ($(kill -l $((status - 128))))"
  else
    fail "crashme did not end by a signal (status $status)"
  fi
  local handler_pid
  handler_pid=$(cat "$pid_file" 2>/dev/null || true)
  [[ $handler_pid =~ ^[1-9][0-9]*$ ]] || fail "crashme started no handler"
  pids+=("$handler_pid")
  # Its client gone, the handler finishes the upload pass in progress and
  # ends; two uploads of at most 60 s each bound that.
  wait_for 150 ended "$handler_pid" || fail "the handler did not end"
  report=$(sed -n 's/.*Crash report \([0-9a-f-]*\) is pending\..*/\1/p' "$handler_log" | head -n 1)
  [[ -n $report ]] || fail "the handler wrote no report"
}

show_command_lines() {
  echo "The handler's command lines, as it logs them:"
  grep --no-group-separator -A 1 -e "Handler executable command line:" -e "Running the crashpad handler main function" \
    "$handler_log" | sed 's/^\[[^]]*\] //; s/^/  /'
  local secret
  for secret in "${secrets[@]}"; do
    grep -q -- "$secret" "$handler_log" && fail "the handler's log shows the secret $secret"
  done
  echo "  (no secret of the command line appears in the handler's log)"
}

show_routing() {
  echo "The handler's upload lines:"
  grep -e "Crash report .* is pending" -e "Upload routing" -e "Uploading report" \
    -e "Successfully uploaded report" -e "Failed to upload report" -e "The HTTP re" \
    -e "Sequential Sentry upload result" -e "Unknown upload format" -e "Skip because" \
    "$handler_log" | sed 's/^\[[^]]*\] //; s/^/  /' || true
}

# Prints what collector $1 received of report $2; fails unless it holds the
# report's "<uuid>.dmp" (or, with $3 = none, unless it holds none).
show_received() {
  local name=$1 uuid=$2 expect=${3:-one}
  local found
  found=$(find "$tmp/$name" -path "*/files/$uuid.dmp" 2>/dev/null | head -n 1)
  if [[ $expect == none ]]; then
    [[ -z $found ]] || fail "the $name collector received $uuid.dmp"
    echo "$name collector: nothing of report $uuid (as routed)"
    return
  fi
  [[ -n $found ]] || fail "the $name collector did not receive $uuid.dmp"
  local upload
  upload=$(dirname "$(dirname "$found")")
  echo "$name collector received upload $(basename "$upload"):"
  python3 - "$upload/request.json" <<'EOF'
import json, sys, urllib.parse
request = json.load(open(sys.argv[1]))
target = urllib.parse.urlsplit(request["target"])
keys = sorted({k for k, _ in urllib.parse.parse_qsl(target.query, keep_blank_values=True)})
print(f"  {request['method']} {target.path}" + (f" (query keys: {', '.join(keys)})" if keys else ""))
print("  Content-Encoding:", request["headers"].get("Content-Encoding", "(none)"))
for name, value in sorted(request["fields"].items()):
    print(f"  field {name} = {value}")
for part in request["parts"]:
    if "filename" in part:
        print(f"  file  {part['name']} = {part['filename']} ({part['size']} bytes)")
EOF
  received_dump=$found
}

section "Crash 1: sequential dual upload, Backtrace then Sentry"
crash 1 --handler-argument=--sequential-dual-upload \
  --handler-annotation=SentrySequentialUploadPercentage=100
show_command_lines
show_routing
grep -q "Sequential Sentry upload result: Success" "$handler_log" ||
  fail "the sequential Sentry upload did not succeed"
show_received backtrace "$report"
first_dump=$received_dump
show_received sentry "$report"
cmp "$first_dump" "$received_dump" || fail "the two endpoints received different minidumps"
echo "Both endpoints received the same minidump, byte for byte."
first_report=$report

section "Crash 2: routed by percentages (UploadPercentage=0, SentryUploadPercentage=100)"
crash 2 --annotation=UploadPercentage=0 --annotation=SentryUploadPercentage=100
show_routing
grep -q "Upload routing: .* chose Sentry because selection is in the Sentry range\." "$handler_log" ||
  fail "the report was not routed to Sentry"
show_received sentry "$report"
show_received backtrace "$report" none

section "lldb: the crashing thread's backtrace from the minidump Backtrace received (crash 1, $first_report)"
timeout 120 lldb --no-lldbinit -c "$first_dump" "$crashme" --batch -o "thread list" -o bt \
  >"$tmp/lldb.out" 2>&1 || fail "lldb failed: $(cat "$tmp/lldb.out")"
cat "$tmp/lldb.out"
grep -q "frame #0: .*crashNullWrite" "$tmp/lldb.out" ||
  fail "the backtrace does not start in crashNullWrite"

section "Crash 3: crash telemetry (a tainted client of version 1.2.3 on channel demo)"
telemetry_before=$(wc -l <"$tmp/telemetry.jsonl")
crash 3 --annotation=UploadPercentage=0 --annotation=SentryUploadPercentage=0 \
  --annotation=AppVersion=1.2.3 --annotation=ZorvatChannel=demo \
  --annotation=IsProcessTainted=true --annotation=ShouldDeriveCrashReasonFromException=True \
  --annotation=TotalSessionTime=125 --annotation=ActiveSessionTime=80 \
  --annotation=vantrySid=demo-session --annotation=clientId=demo-client \
  --annotation=Token=demo-annotation-secret \
  --annotation-object=RolloutFlagsInControl=DemoFlagA,DemoFlagB
show_command_lines
# The handler has ended, so everything it sent has been answered and logged.
tail -n "+$((telemetry_before + 1))" "$tmp/telemetry.jsonl" >"$tmp/telemetry3.jsonl"
python3 tools/telemetry-collector/show_requests.py "$tmp/telemetry3.jsonl" "$tmp/single" \
  >"$tmp/telemetry3.txt" || fail "the telemetry log does not read"
cat "$tmp/telemetry3.txt"
for payload in "$tmp"/single/*.bin; do
  [[ -e $payload ]] || break
  echo "protoc --decode=eventstream.enginetelemetry.EngineTelemetryBatchEvent < $(basename "$payload"):"
  protoc -I telemetry/schemas -I /usr/share/gocode/src/github.com/gogo/googleapis -I /usr/include \
    --decode=eventstream.enginetelemetry.EngineTelemetryBatchEvent \
    eventstream/enginetelemetry/engine_telemetry_batch_event.proto <"$payload" | sed 's/^/  /' ||
    fail "protoc could not decode $payload"
done
grep -q '"path": "/mac_vantry/pbe"' "$tmp/telemetry3.jsonl" || fail "no crash-attributes event arrived"
# Read from the file: grep -q stops at its first match, and under pipefail
# a writer's broken pipe would fail the check.
grep -q "ZvtCrashReason=NATIVE-SIGSEGV" "$tmp/telemetry3.txt" || fail "the crash reason did not arrive"
grep -q "demo-annotation-secret" "$tmp/telemetry3.txt" && fail "a secret annotation was sent as telemetry"
grep -q '"path": "/v1.1/Counters/BatchIncrement"' "$tmp/telemetry3.jsonl" ||
  fail "no crash counters arrived"
echo "(the crash reason arrived; the secret annotation Token was not sent)"

section "The profiler's capture of a task scheduler run (taskdemo --capture)"
# Kept beside the build, so that it can be opened in a browser afterwards.
capture=$build/profiler-capture
rm -rf "$capture"
"$build/tools/taskdemo/taskdemo" --capture "$capture" | tail -n 3
[[ $(head -c 8 "$capture/taskdemo.raw" | tail -c 4) == P3LM ]] || fail "taskdemo.raw is no raw capture"
grep -q "<title>MicroProfiler Capture</title>" "$capture/taskdemo.html" ||
  fail "taskdemo.html is no capture page"
ls -l "$capture" | sed 's/^/  /'
echo "(open $capture/taskdemo.html in a browser)"

section "Steering a running profiler over its control socket (taskdemo --control, kzctl)"
kzctl=$build/tools/kzctl/kzctl
kzdump=$build/tools/kzdump/kzdump
for program in "$kzctl" "$kzdump"; do
  [[ -x $program ]] || fail "$program is not built (run 'make demo')"
done
# At most a minute of its own; the demo stops it long before.
"$build/tools/taskdemo/taskdemo" 2000 --control 60 >"$tmp/taskdemo-control.log" 2>&1 251>&- &
control_pid=$!
pids+=("$control_pid")
wait_for 10 grep -q "^control pid $control_pid socket /" "$tmp/taskdemo-control.log" ||
  fail "taskdemo does not listen on its control socket"
socket=$(sed -n "s/^control pid $control_pid socket //p" "$tmp/taskdemo-control.log")
[[ -S $socket ]] || fail "$socket is no socket"
echo "taskdemo (pid $control_pid) listens on $socket"
# Runs kzctl on taskdemo and shows its answer; fails the demo unless it
# answers within 10 s with exit status 0.
kz() {
  echo "\$ kzctl $control_pid $*"
  timeout 10 "$kzctl" "$control_pid" "$@" >"$tmp/kzctl.out" 2>&1 ||
    fail "kzctl $* failed: $(cat "$tmp/kzctl.out")"
  sed 's/^/  /' "$tmp/kzctl.out"
}
kz handshake
kz status
kz enable on
kz frames 128
kz snapshot 1 0
kz stream demo
# The status's words: recording (1), then the frames written so far.
streamed_a_segment() {
  local status
  status=$(timeout 10 "$kzctl" "$control_pid" status) || return 1
  read -r _ active frames _ <<<"$status"
  [[ $active == 00000001 ]] && ((16#$frames >= 300))
}
wait_for 10 streamed_a_segment || fail "the stream wrote no 300 frames within 10 s"
kz status
kz stop
# The stream's recordings go into the logs folder: the state home's.
logs=$XDG_STATE_HOME/Zorvat/Logs
recording() { compgen -G "$logs/microprofile-*-demo.x.html" >/dev/null; }
wait_for 10 recording || fail "no microprofile-...-demo.x.html appeared in $logs"
recorded=$(compgen -G "$logs/microprofile-*-demo.x.html" | head -n 1)
cp "$recorded" "$capture/" || fail "cannot keep $recorded in $capture"
recorded=$capture/$(basename "$recorded")
"$kzdump" "$recorded" >"$tmp/kzdump.out" 2>&1 || fail "kzdump cannot read $recorded: $(cat "$tmp/kzdump.out")"
frames=$(grep -c "^    frame " "$tmp/kzdump.out" || true)
((frames > 0)) || fail "kzdump shows no frames in $recorded"
echo "kzdump $(basename "$recorded"):"
grep "^container\|^capture\|^record" "$tmp/kzdump.out" | head -n 6 | sed 's/^/  /'
echo "  ... $frames frames"
kill -TERM "$control_pid"
wait_for 10 ended "$control_pid" || fail "taskdemo did not end within 10 s of SIGTERM"
control_status=0
wait "$control_pid" || control_status=$?
((control_status == 0)) || fail "taskdemo ended with status $control_status"
[[ -e $socket ]] && fail "taskdemo left its socket $socket behind"
tail -n 1 "$tmp/taskdemo-control.log" | sed 's/^/  /'
echo "(taskdemo ended on SIGTERM and removed its socket; open $recorded in a browser)"

section "Done: crash -> report -> Backtrace and Sentry uploads -> routed upload -> backtrace -> crash telemetry -> profiler capture -> control socket"
