#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the
# demos need. Skips what is installed already, so a second run takes seconds.
set -euo pipefail

packages=(
  # toolchain
  g++ make cmake ninja-build ccache pkg-config git python3 ca-certificates
  clang libclang-rt-14-dev
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries of the base library
  libboost-context-dev libboost-filesystem-dev libboost-system-dev
  libfmt-dev rapidjson-dev libsodium-dev libmimalloc-dev libabsl-dev
  libssl-dev libzstd-dev libcurl4-openssl-dev libplist-dev
  # references used by the tests
  unicode-data libpcg-cpp-dev jq b3sum zstd coreutils locales
  # diagnostics
  procps strace iproute2
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (run as root to install): ${missing[*]}" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
