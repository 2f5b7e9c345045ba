#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. What is already installed is left
# alone: with nothing missing this script changes nothing, needs no network and no root.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  qtbase5-dev libqt5websockets5-dev
  libboost-all-dev
  libmsgpack-cxx-dev libfmt-dev libpugixml-dev libminizip-dev zlib1g-dev
  # OpenSSL's headers: the WebSocket server generates its certificate with libcrypto.
  libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # The WebSocket browser test's client: a real browser, run headless.
  chromium
  # Fuzz targets: libFuzzer and the sanitizer runtimes come with clang.
  clang-14 libclang-rt-14-dev
  # The zip writer's test reads our archives with an independent reader, Python's zipfile.
  python3
  # Benchmarks only: the reference implementations our figures are compared with.
  rapidjson-dev libspdlog-dev
)
# Only speeds up rebuilds: taken along when something must be installed anyway, never a reason
# to install on its own or to fail.
optional=(ccache)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# One query for the whole list; a package dpkg has never heard of is simply not in its answer.
present=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null \
  | awk '/ install ok installed$/ { print $1 }' || true)
missing=()
for p in "${packages[@]}"; do
  grep -qx -- "$p" <<<"$present" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them as root (apt-get install ${missing[*]}), or install sudo." >&2
    exit 1
  fi
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

# One line per step here; what apt and dpkg print (thousands of lines on a fresh machine) goes to
# the log, whose end is shown when a step fails.
log=$(mktemp "${TMPDIR:-/tmp}/vchbridge-install-deps.XXXXXX")
step() {  # description, then the command
  local what=$1
  shift
  echo "install-deps: $what"
  if ! "$@" >>"$log" 2>&1; then
    echo "install-deps: failed: $what; the end of $log:" >&2
    tail -n 25 "$log" >&2
    exit 1
  fi
}
echo "install-deps: ${#missing[@]} packages missing: ${missing[*]} (the package manager's output: $log)"
step "updating the package lists" "${SUDO[@]}" apt-get update -q
step "installing ${#missing[@]} packages" "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
for p in "${optional[@]}"; do
  installed "$p" && continue
  echo "install-deps: installing $p (optional)"
  "${SUDO[@]}" apt-get install -y -q --no-install-recommends "$p" >>"$log" 2>&1 \
    || echo "install-deps: $p not installed; going on without it"
done
echo "install-deps: done"
