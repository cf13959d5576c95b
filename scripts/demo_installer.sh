#!/usr/bin/env bash
# The end-to-end demonstration of ZorvatVantryInstaller, all on 127.0.0.1 and
# in a temporary folder: the telemetry collector (tools/telemetry-collector)
# over TLS stands in for the web services (settings, client version, token
# redemption and telemetry) with a CA that openssl makes for the run, and
# nginx, with a leaf of the same CA, is the content-delivery host serving an
# Ed25519-signed client archive (signed for the version it is published
# under) around the stub client (tools/stub-client,
# scripts/make-client-archive.sh).
#
#   1. The player's first install from a copy of the installer bundle whose
#      Info.plist points at the two peers and names the run's signing key.
#      When a loop device can be had, the bundle runs from a mounted disk
#      image whose download origin carries a hand-off token, so the client
#      gets its secrets on descriptor 3 and "fd:3" on its command line.
#   2. The same install with one byte of the archive changed: refused.
#
# It prints the status file, the stub client's command line and descriptor
# 3, the desktop entry, and the telemetry events the installer sent.
#
#   scripts/demo_installer.sh [BUILD_DIR]      (default build/release)
set -euo pipefail

build=${1:-build/release}
bundle=$build/installer/ZorvatPlayerInstaller.app
stub=$build/tools/stub-client/stub-client
for program in "$bundle/Contents/MacOS/ZorvatVantryInstaller" "$stub"; do
  if [[ ! -x $program ]]; then
    echo "demo: $program is not built (run 'make demo')" >&2
    exit 1
  fi
done
for tool in nginx openssl python3; do
  command -v $tool >/dev/null || { echo "demo: $tool is not installed (run 'make deps')" >&2; exit 1; }
done

# wait_for, section, stop_started, show_logs, start_telemetry_collector.
source "$(dirname "$0")/demo_lib.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/installer-demo.XXXXXX")
pids=()
mounted=""
loop=""
cleanup() {
  stop_started
  [[ -n $mounted ]] && umount "$mounted" 2>/dev/null || true
  [[ -n $loop ]] && losetup -d "$loop" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "demo: $*" >&2
  show_logs 40
  exit 1
}

# The user's folders of the run.
export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/.local/share XDG_CONFIG_HOME=$tmp/home/.config \
  XDG_CACHE_HOME=$tmp/home/.cache XDG_STATE_HOME=$tmp/home/.local/state XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
export ZVT_STUB_RECORD_DIR=$tmp/stub
mkdir -p "$ZVT_STUB_RECORD_DIR"

guid=version-0a1b2c3d4e5f4071
token=demo-handoff-token-7f3a
ticket=demo-auth-ticket-91c2

section "Web services (telemetry collector)"
cat >"$tmp/routes.json" <<JSON
{"routes": [
  {"method": "GET", "path_prefix": "/v2/settings/application/",
   "headers": {"Content-Type": "application/json"},
   "body": "{\"applicationSettings\": {\"FIntMacInstallerRetryTerminateCheckMS\": \"100\"}}"},
  {"method": "GET", "path_prefix": "/v2/client-version/",
   "headers": {"Content-Type": "application/json"},
   "body": "{\"version\": \"1.2.3.4\", \"clientVersionUpload\": \"$guid\"}"},
  {"method": "POST", "path": "/deferred-deep-link/token-api/redeem-token",
   "headers": {"Content-Type": "application/json"},
   "body": "{\"LinkId\": \"demo-link\", \"BTId\": \"4711\", \"AuthTicket\": \"$ticket\", \"DownloadSource\": \"demo\"}"}
]}
JSON
start_telemetry_collector "$tmp/services.jsonl" "$tmp/certs" "$tmp/collector.log" \
  --script="$tmp/routes.json" || fail "the collector did not start"
services_port=$collector_port
echo "services: https://127.0.0.1:$services_port/"

section "Content-delivery host (nginx)"
mkdir -p "$tmp/cdn/mac" "$tmp/nginx/temp"
bash scripts/make-client-archive.sh keygen "$tmp/signing.pem" >"$tmp/signing.pub"
bash scripts/make-client-archive.sh player --stub "$stub" --key "$tmp/signing.pem" --guid "$guid" \
  --out "$tmp/cdn/mac/$guid-ZorvatPlayer.zip" >/dev/null
cdn_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$tmp/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log stderr warn;
events { worker_connections 64; }
http {
  default_type application/octet-stream;
  access_log $tmp/nginx/access.log;
  client_body_temp_path $tmp/nginx/temp/body;
  proxy_temp_path $tmp/nginx/temp/proxy;
  fastcgi_temp_path $tmp/nginx/temp/fastcgi;
  uwsgi_temp_path $tmp/nginx/temp/uwsgi;
  scgi_temp_path $tmp/nginx/temp/scgi;
  server {
    listen 127.0.0.1:$cdn_port ssl;
    root $tmp/cdn;
    ssl_certificate $tmp/certs/server.pem;
    ssl_certificate_key $tmp/certs/server.key;
  }
}
CONF
nginx -p "$tmp/nginx/" -e stderr -c "$tmp/nginx/nginx.conf" >"$tmp/nginx.log" 2>&1 &
pids+=($!)
wait_for 10 python3 -c "import socket; socket.create_connection(('127.0.0.1', $cdn_port), 1)" 2>/dev/null ||
  fail "nginx did not start"
echo "CDN: https://127.0.0.1:$cdn_port/ serving:"
(cd "$tmp/cdn" && find . -type f | sort | sed 's|^\./|  /|')

# The installer bundle, pointed at the peers, trusting the run's CA and
# taking archives signed with the run's key.
section "Installer bundle"
installer_dir=$tmp/image-content
mkdir -p "$installer_dir"
cp -a "$bundle" "$installer_dir/"
app=$installer_dir/ZorvatPlayerInstaller.app
mkdir -p "$app/Contents/Resources/ssl"
cp "$tmp/certs/ca.pem" "$app/Contents/Resources/ssl/cacert.pem"
python3 - "$app/Contents/Info.plist" "https://127.0.0.1:$services_port/" "127.0.0.1:$cdn_port" \
  "$(cat "$tmp/signing.pub")" <<'PY'
import plistlib, sys
path, base, cdn, key = sys.argv[1:]
with open(path, "rb") as f:
    info = plistlib.load(f)
info.update(BaseServer=base, DefaultCdn=cdn, ArchiveSigningKey=key)
with open(path, "wb") as f:
    plistlib.dump(info, f)
PY
echo "BaseServer https://127.0.0.1:$services_port/, DefaultCdn 127.0.0.1:$cdn_port, ArchiveSigningKey $(cat "$tmp/signing.pub")"

# A disk image holding the bundle, its download origin carrying the token.
run_from=$app
if [[ $(id -u) -eq 0 ]] && command -v mkfs.ext4 >/dev/null && command -v losetup >/dev/null; then
  image=$tmp/ZorvatPlayerInstaller.img
  origin="https://www.zorvat.com/download/player?token=$token&dummyToken=ZVT4Q7K2M9X"
  if truncate -s 600M "$image" && mkfs.ext4 -q -d "$installer_dir" "$image" 2>/dev/null &&
     python3 -c 'import os, sys; os.setxattr(sys.argv[1], "user.xdg.origin.url", sys.argv[2].encode())' \
       "$image" "$origin" &&
     loop=$(losetup -f --show "$image" 2>/dev/null) && mkdir -p "$tmp/volume" &&
     mount -o ro "$loop" "$tmp/volume" 2>/dev/null; then
    mounted=$tmp/volume
    run_from=$tmp/volume/ZorvatPlayerInstaller.app
    echo "running from the disk image $image on $loop, mounted at $mounted"
  else
    [[ -n $loop ]] && { losetup -d "$loop" 2>/dev/null || true; loop=""; }
    echo "no disk image (a loop device could not be set up): the run has no hand-off token"
  fi
else
  echo "no disk image (needs root, mkfs.ext4 and losetup): the run has no hand-off token"
fi

# Runs the installer once; sets `status`.
install() {
  local log=$1
  status=0
  timeout 300 "$run_from/Contents/MacOS/ZorvatVantryInstaller" -stderr >"$log" 2>&1 </dev/null || status=$?
  ((status != 124)) || fail "the installer did not end within 300 s"
}

section "1. First install of the player"
install "$tmp/install1.log"
echo "exit status $status"
((status == 0)) || fail "the install failed"
echo "The installer's log, its lines of the flow:"
grep -E "Downloaded from|Moved|Unzip|Installation succeed|Success - |Passed in|Single instance" \
  "$tmp/install1.log" | sed 's/^/  /'
for secret in "$token" "$ticket"; do
  grep -q -- "$secret" "$tmp/install1.log" && fail "the installer's log shows the secret $secret"
done
echo "  (neither the token nor the ticket appears in the log)"
echo "The status file ($XDG_DATA_HOME/Zorvat/ZorvatPlayerInstaller/InstallerInfo.log):"
sed 's/^/  /' "$XDG_DATA_HOME/Zorvat/ZorvatPlayerInstaller/InstallerInfo.log"
echo "Installed: $(cd "$XDG_DATA_HOME/Zorvat/Applications" && ls -d ./*.app | sed 's|^\./||')"
entry=$(ls "$XDG_DATA_HOME"/applications/*.desktop 2>/dev/null | head -n 1)
[[ -n $entry ]] || fail "no desktop entry was made"
echo "The desktop entry $entry:"
sed 's/^/  /' "$entry"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry" && echo "  (desktop-file-validate: valid)"
fi
wait_for 10 test -s "$ZVT_STUB_RECORD_DIR/runs.jsonl" || fail "the client was not started"
echo "The client as started (the stub client's record):"
python3 - "$ZVT_STUB_RECORD_DIR/runs.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    run = json.loads(line)
    print("  argv:", " ".join(run["argv"][1:]))
    print("  descriptor 3:", repr(run["fd3"]) if run["fd3"] is not None else "none")
    print("  session leader:", run["sid"] == run["pid"])
PY

# The events named by the arguments after $1 among the services' requests,
# skipping the first $1 requests of the log (0: none).
show_events() {
  python3 - "$tmp/services.jsonl" "$@" <<'PY'
import itertools, json, sys, urllib.parse
log, first, wanted = sys.argv[1], int(sys.argv[2]), set(sys.argv[3:])
seen = set()
for line in itertools.islice(open(log), first, None):
    request = json.loads(line)
    text = request.get("body_text") or ""
    if request["path"].endswith("/pbe"):
        try:
            rows = json.loads(text)
        except ValueError:
            continue
        for row in rows:
            pairs = urllib.parse.parse_qsl(row, keep_blank_values=True)
            fields = dict(pairs)
            name = fields.get("evt") or fields.get("eventName") or ""
            kind = fields.get("eventType", "")
            key = name + ("/" + kind if kind else "")
            if name not in wanted or key in seen:
                continue
            seen.add(key)
            shown = {k: v for k, v in pairs if k in (
                "eventType", "installType", "Stage", "FailingError", "ErrorArchiveSignature",
                "VersionGuid", "client_binaries", "channel", "isSuccess", "personalizedToken",
                "tokenMatches", "installer", "recordStatus_install_complete", "InfoLaunchClient")}
            print(f"  {request['path']}: {name}", " ".join(f"{k}={v}" for k, v in shown.items()))
    elif request["path"].startswith("/deferred-deep-link/"):
        if "redeem" in wanted and "redeem" not in seen:
            seen.add("redeem")
            print(f"  {request['method']} {request['path']}: {text}")
PY
}
echo "What the services received:"
show_events 0 MacInstaller InstallerClientInstallInfo MacInstallerPersonalizedToken \
  MacInstallerContinuationToken redeem

section "2. A changed archive is refused"
archive=$tmp/cdn/mac/$guid-ZorvatPlayer.zip
python3 - "$archive" <<'PY'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
data[len(data) // 2] ^= 0x01
open(path, "wb").write(bytes(data))
PY
echo "one byte of $(basename "$archive") changed; its signature is as before"
requests_before=$(wc -l <"$tmp/services.jsonl")
install "$tmp/install2.log"
echo "exit status $status"
((status == 255)) || fail "the changed archive was not refused"
grep -E "ErrorArchiveSignature|signature" "$tmp/install2.log" | head -n 3 | sed 's/^/  /'
echo "The status file's last line:"
tail -n 1 "$XDG_DATA_HOME/Zorvat/ZorvatPlayerInstaller/InstallerInfo.log" | sed 's/^/  /'
echo "The end event of the refused run:"
show_events "$requests_before" MacInstaller
echo
echo "installer demo: done"
