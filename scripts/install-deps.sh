#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need; skips those already present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  qtbase5-dev libqt5websockets5-dev
  libboost-all-dev
  libmsgpack-cxx-dev libfmt-dev libpugixml-dev libminizip-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # Benchmarks only: the reference implementations our figures are compared with.
  rapidjson-dev libspdlog-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# ccache only speeds up rebuilds; take it when the machine can get it, never fail without it.
optional=()
dpkg-query -W -f='${Status}' ccache 2>/dev/null | grep -q 'install ok installed' || optional+=(ccache)

if [ ${#missing[@]} -eq 0 ] && [ ${#optional[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ ${#optional[@]} -gt 0 ]; then
  $SUDO apt-get install -y -qq --no-install-recommends "${optional[@]}" || echo "ccache not installed; building without it"
fi
