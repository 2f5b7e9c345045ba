#!/usr/bin/env bash
# The media host's JS media engine for the whole-chain run: headless Chromium on page.html (beside
# this script). The media host starts this script with the engine arguments of config.ini's
# PelVdiJsArgs; the WebSocket port and the reconnect interval become the page's address, the rest
# is dropped (no debugging port: any local process could drive the browser through it) except
# --no-sandbox and the autoplay policy. Chromium's output goes to the file OX_ENGINE_LOG names, else
# to chromium.log in the engine's log folder when there is one.
#
# The script becomes Chromium (exec), so the end of Chromium is the end of the engine the media
# host watches. A watcher started before that ends Chromium once the media host is gone (Chromium
# is then no longer our parent's child) and removes the folder made for this launch.
#
# That folder holds Chromium's profile and its TMPDIR, where it makes its singleton socket. It lies
# directly under /tmp: Chromium dies at start when the socket's path does not fit a socket address
# (108 bytes), which a run folder under a long TMPDIR soon passes. A link to it in our TMPDIR
# (engine-profile.*) names it there, so that a folder left behind is seen with the rest of TMPDIR.
set -u

here=$(cd "$(dirname "$0")" && pwd)
port=""
grace=5000
log_dir=""
keep=()
for arg in "$@"; do
  case $arg in
    --ws-port=*) port=${arg#*=} ;;
    --ws-reconn-interval-ms=*) grace=${arg#*=} ;;
    --log-dir=*) log_dir=${arg#*=} ;;
    --no-sandbox | --autoplay-policy=*) keep+=("$arg") ;;
    *) ;;
  esac
done
if ! [[ $port =~ ^[0-9]{1,5}$ ]] || ((port < 1 || port > 65535)); then
  echo "launch-chromium: no usable --ws-port= among: $*" >&2
  exit 2
fi
[[ $grace =~ ^[0-9]{1,9}$ ]] || grace=5000

chromium=${OX_CHROMIUM:-}
if [[ -z $chromium ]]; then
  chromium=$(command -v chromium || command -v chromium-browser || true)
fi
if [[ -z $chromium || ! -x $chromium ]]; then
  echo "launch-chromium: chromium not found" >&2
  exit 3
fi

home=$(mktemp -d /tmp/oxcr-XXXXXX) || exit 4
named_by=${TMPDIR:-/tmp}/engine-profile.${home##*-}
if ! mkdir "$home/profile" "$home/tmp" || ! ln -s "$home" "$named_by"; then
  rm -rf "$home"
  exit 4
fi
profile=$home/profile
out=/dev/null
if [[ -n ${OX_ENGINE_LOG:-} ]]; then
  out=$OX_ENGINE_LOG
elif [[ -n $log_dir ]] && mkdir -p "$log_dir" 2>/dev/null; then
  out=$log_dir/chromium.log
fi

self=$$
host=$PPID
# The watcher: a grandchild that leaves us at once (so Chromium never has it as a child).
(
  (
    exec </dev/null >/dev/null 2>&1
    parent_of() {
      local stat
      stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
      stat=${stat##*) }
      set -- $stat
      [[ $1 != Z ]] || return 1
      echo "$2"
    }
    while ppid=$(parent_of "$self"); do
      if [[ $ppid != "$host" ]]; then
        # The media host is gone: end Chromium, politely first so that it cleans up after itself.
        kill -TERM "$self" 2>/dev/null
        for _ in $(seq 50); do
          parent_of "$self" >/dev/null || break
          sleep 0.1
        done
        kill -KILL "$self" 2>/dev/null
        break
      fi
      sleep 0.2
    done
    # Chromium's helpers (they carry the profile on their command lines) may outlive it briefly and
    # still write into the profile: wait for them, end the ones that stay.
    profile_users() {
      printf '%s' "--user-data-dir=$profile" | grep -laF -f - /proc/[0-9]*/cmdline 2>/dev/null |
        sed -e 's|^/proc/||' -e 's|/cmdline$||'
    }
    for _ in $(seq 100); do
      [[ -z $(profile_users) ]] && break
      sleep 0.1
    done
    for pid in $(profile_users); do
      kill -KILL "$pid" 2>/dev/null
    done
    # The folder (with the singleton socket's folder that an ended Chromium may leave in its
    # TMPDIR), then the link that names it.
    for _ in 1 2 3 4 5; do
      rm -rf "$home" 2>/dev/null && [[ ! -e $home ]] && break
      sleep 0.2
    done
    [[ -e $home ]] || rm -f "$named_by"
  ) &
)

url="file://$here/page.html?port=$port&grace=$grace"
TMPDIR=$home/tmp exec "$chromium" --headless --no-first-run --disable-background-networking --disable-component-update \
  --no-default-browser-check --disable-gpu --enable-logging=stderr --v=0 \
  --user-data-dir="$profile" "${keep[@]}" "$url" >>"$out" 2>&1
