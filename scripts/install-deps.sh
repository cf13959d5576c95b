#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the
# demos need. Skips what is installed already, so a second run takes seconds.
set -euo pipefail

packages=(
  # toolchain
  g++ make cmake ninja-build ccache pkg-config git python3 ca-certificates
  clang libclang-rt-14-dev clang-format
  # the linker of the test programs (cmake/zvt.cmake, ZVT_TEST_LINKER),
  # three times quicker than GNU ld at their links
  lld
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries of the base library (libboost-context-dev also brings Boost's
  # headers, boost::signals2 of the signal benchmark among them)
  libboost-context-dev libboost-filesystem-dev libboost-system-dev libboost-regex-dev
  libfmt-dev rapidjson-dev libsodium-dev libmimalloc-dev libabsl-dev
  libssl-dev libzstd-dev libcurl4-openssl-dev libplist-dev
  # the content store's database, and the command line its tests check with
  libsqlite3-dev sqlite3
  # the HTTP client's tests: a command-line client and the tool that makes
  # their certificates and serves TLS
  curl openssl
  # the HTTP client's tests: servers of HTTP/1.1 and h2 over TLS (nginx) and
  # of h2 and h2c (nghttpd, of nghttp2-server), each started by the test
  # itself on a free port of 127.0.0.1, never as the system's service
  nginx nghttp2-server
  # references used by the tests
  unicode-data libpcg-cpp-dev jq b3sum zstd coreutils locales
  # crash reports: the debugger that opens minidumps, gcore, the collector's
  # HTTP server
  lldb gdb libcpp-httplib-dev zlib1g-dev
  # the telemetry schemas: the compiler, its library and its Python module
  # (the schema tests read the descriptors with it), and the public HTTP
  # annotation schemas (google/api) that the signals-ingest API imports
  protobuf-compiler libprotobuf-dev python3-protobuf golang-github-gogo-googleapis-dev
  # the telemetry benchmarks' reference UTF-8 check
  libglib2.0-dev
  # the points reporter's tests: a time-series server started by the test on
  # free ports of 127.0.0.1, and its command-line client that reads back
  influxdb influxdb-client
  # the installer: archives (libzip) and the reference unpacker and packer its
  # tests compare with; its window toolkit, and the virtual display, screen
  # grabs, image reading, pointer and root-window properties that its
  # interface tests drive; the desktop-entry checker; the terminal its text
  # view is tested in
  libzip-dev zip unzip libgtk-3-dev xvfb x11-apps x11-utils imagemagick xdotool desktop-file-utils tmux
  # the HTTP cache: XXH32 inlined from its header, and the Python module
  # its tests check entry hashes with
  libxxhash-dev python3-xxhash
  # cookies and WebSockets: both libraries are loaded on first use, never
  # linked; the public-suffix list libpsl reads; the echo server the
  # WebSocket tests talk to
  libwslay-dev libpsl-dev publicsuffix python3-websockets
  # the capture container: LZ4 frames (the library, and the command-line
  # tool its tests decode our frames with)
  liblz4-dev lz4
  # the capture records: flatbuffers tables (the library, and the schema
  # compiler whose JSON output the tests compare our tables with); the
  # browser and the HTML parser that open an exported viewer page in the
  # tests
  libflatbuffers-dev flatbuffers-compiler chromium python3-html5lib
  # the script engine that runs the capture pages' escaped literals
  nodejs
  # the image reader that checks the on-screen profiler's PNG pictures
  python3-pil
  # the math library's references: linear algebra and graphics maths for
  # its differential tests and benchmarks, and an integer polygon clipper
  # the overlap tests compare areas with
  libeigen3-dev libglm-dev libpolyclipping-dev
  # the graph layout program that reads the component registry's digraph
  graphviz
  # diagnostics
  procps strace iproute2
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Debian 12's lldb looks for its Python module under a folder that no
# package installs (`lldb -P` names it) and prints a Python error for every
# command; pointing that folder at the packaged module mends it.
fix_lldb() {
  command -v lldb >/dev/null 2>&1 || return 0
  local want module
  want=$(lldb -P 2>/dev/null) || return 0
  [ -n "$want" ] && [ ! -e "$want/lldb/embedded_interpreter.py" ] || return 0
  module=$(dirname "$(ls /usr/lib/llvm-*/lib/python3*/dist-packages/lldb/embedded_interpreter.py 2>/dev/null | head -n 1)")
  [ -n "$module" ] && [ "$module" != "." ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: lldb's Python folder $want is missing (run as root to link it)" >&2
    return 0
  fi
  mkdir -p "$want"
  ln -sfn "$module" "$want/lldb"
}

if [ ${#missing[@]} -eq 0 ]; then
  fix_lldb
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (run as root to install): ${missing[*]}" >&2
  exit 1
fi

# A server among the packages (nginx) would start as the system's service at
# install; the tests start their own. Without a policy of the machine's own,
# one that denies every start (exit 101) is set for the install and removed
# after it.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# install-deps: no service starts during the install\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi

# A service that started all the same (a policy of the machine's own that
# allows it) is stopped: only those of packages installed now, through their
# pid files, so a server the machine ran before is left alone.
stop_new_services() {
  local p pidfile exe
  for p in "${missing[@]}"; do
    case "$p" in
      nginx) pidfile=/run/nginx.pid exe=/usr/sbin/nginx ;;
      influxdb) pidfile=/run/influxdb/influxd.pid exe=/usr/bin/influxd ;;
      *) continue ;;
    esac
    if [ -f "$pidfile" ]; then
      start-stop-daemon --stop --quiet --retry TERM/5/KILL/2 --pidfile "$pidfile" --exec "$exe" || true
    fi
  done
}

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
stop_new_services
fix_lldb
