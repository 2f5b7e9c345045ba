#!/usr/bin/env bash
# The whole chain on one machine: the simulated virtualisation client (vchsim) loads the loader
# shim, which loads the plug-in; the plug-in opens the channel, makes the local link and starts
# mediahost, which starts the engine (headless Chromium on a page of ours, or the native stand-in)
# and relays its messages. vchsim plays the hosted side, prints what crossed each way with a
# progress line, disconnects, and checks that everything ended and nothing was left behind.
#
#   bash scripts/run-chain.sh                 # installs what is missing, builds, runs with Chromium
#   bash scripts/run-chain.sh --engine standin --link tcp
#
# Options: --engine chromium|standin  --link shm|tcp  --entry plain|ex  --via link|file (the shim
# reached through a symbolic link or its real file)  --connect after-entry|during-entry
# --disconnect-thread entry|other  --keep (keep the run folder)  --no-build  --build-dir DIR
# --vchsim/--shim/--plugin/--mediahost/--standin FILE (built files, default: under the build dir)
# --skip-code N (exit with N when Chromium is not installed; default: fail)  --seed N (the client's
# choices of chunk sizes and write completions; default 1)  --crash-loop mediahost|engine (instead of
# the exchange, kill that process at random points, seeded by --seed, until the plug-in's restart
# budget is spent; the stand-in engine only)  --flood N (after the exchange, N Data of 1 KiB from the
# hosted side at once; the stand-in engine only).
# The run folder lies in a new folder under TMPDIR and is removed at the end. Exit code 0: every
# check passed.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

engine=chromium link=shm entry=ex via=link connect=after-entry disc_thread=entry
keep=0 build=1 build_dir=$repo/build skip_code="" seed=1 crash_loop="" flood=0
vchsim="" shim="" plugin="" mediahost="" standin=""
while (($#)); do
  case $1 in
    --engine) engine=$2; shift ;;
    --link) link=$2; shift ;;
    --entry) entry=$2; shift ;;
    --via) via=$2; shift ;;
    --connect) connect=$2; shift ;;
    --disconnect-thread) disc_thread=$2; shift ;;
    --keep) keep=1 ;;
    --no-build) build=0 ;;
    --build-dir) build_dir=$2; shift ;;
    --vchsim) vchsim=$2; shift ;;
    --shim) shim=$2; shift ;;
    --plugin) plugin=$2; shift ;;
    --mediahost) mediahost=$2; shift ;;
    --standin) standin=$2; shift ;;
    --skip-code) skip_code=$2; shift ;;
    --seed) seed=$2; shift ;;
    --crash-loop) crash_loop=$2; shift ;;
    --flood) flood=$2; shift ;;
    *) echo "run-chain: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case $engine in chromium | standin) ;; *) echo "run-chain: --engine chromium|standin" >&2; exit 2 ;; esac
case $link in shm) link_type=SharedMemory ;; tcp) link_type=Tcp ;; *) echo "run-chain: --link shm|tcp" >&2; exit 2 ;; esac
case $via in link | file) ;; *) echo "run-chain: --via link|file" >&2; exit 2 ;; esac
case $crash_loop in "" | mediahost | engine) ;; *) echo "run-chain: --crash-loop mediahost|engine" >&2; exit 2 ;; esac
if [[ (-n $crash_loop || $flood != 0) && $engine != standin ]]; then
  echo "run-chain: --crash-loop and --flood need --engine standin" >&2
  exit 2
fi

if ((build)); then
  bash "$repo/scripts/install-deps.sh"
  cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target vchsim
fi
: "${vchsim:=$build_dir/src/Sim/vchsim}"
: "${shim:=$build_dir/src/VdiCommon/ProxyLib/libvchbridge.ld.so}"
: "${plugin:=$build_dir/src/VMware/libvchbridge.so.1}"
: "${mediahost:=$build_dir/src/PelionVdi/mediahost}"
: "${standin:=$build_dir/src/PelionVdi/MediaHostEngineStandIn}"
for f in "$vchsim" "$shim" "$plugin" "$mediahost"; do
  [[ -f $f ]] || { echo "run-chain: missing $f (build first)" >&2; exit 1; }
done

if [[ $engine == chromium ]]; then
  chromium=${OX_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
  if [[ -z $chromium ]]; then
    echo "run-chain: Chromium is not installed (Debian package chromium)" >&2
    [[ -n $skip_code ]] && exit "$skip_code"
    exit 1
  fi
  export OX_CHROMIUM=$chromium
elif [[ ! -f $standin ]]; then
  echo "run-chain: missing $standin (build first)" >&2
  exit 1
fi

run=$(mktemp -d "${TMPDIR:-/tmp}/vchbridge-chain.XXXXXXXX")
cleanup() {
  if ((keep)); then
    echo "run folder kept: $run"
  else
    rm -rf "$run"
  fi
}
trap cleanup EXIT

# The client's plug-in folder: the shim, the plug-in beside it (under the name the shim opens), the
# media host and config.ini beside the plug-in, the engine where config.ini points. The shim and
# the plug-in are files of the folder (linked hard when possible): both find their neighbours
# beside their resolved path. The media host may be a symbolic link: it goes by the path it was
# started with.
bin=$run/client/bin
mkdir -p "$bin/engine" "$run/client/plugins" "$run/home" "$run/tmp"
ln "$shim" "$bin/libvchbridge.ld.so" 2>/dev/null || cp "$shim" "$bin/libvchbridge.ld.so"
ln "$plugin" "$bin/libvchbridge.so.1" 2>/dev/null || cp "$plugin" "$bin/libvchbridge.so.1"
ln -s libvchbridge.so.1 "$bin/libvchbridge.so"
ln -s "$mediahost" "$bin/mediahost"
ln -s ../bin/libvchbridge.ld.so "$run/client/plugins/libvchbridge.ld.so"
if [[ $engine == chromium ]]; then
  cp "$repo/src/Sim/engine/page.html" "$repo/src/Sim/engine/launch-chromium.sh" "$bin/engine/"
  chmod +x "$bin/engine/launch-chromium.sh"
  engine_exe=engine/launch-chromium.sh
else
  ln -s "$standin" "$bin/engine/standin"
  engine_exe=engine/standin
fi
{
  echo "PelVdiTransportType=$link_type"
  echo "PelVdiJsExe=$engine_exe"
  [[ $connect == during-entry ]] && echo "PluginDelayMs=1500"
  true
} >"$bin/config.ini"

if [[ $via == link ]]; then
  shim_path=$run/client/plugins/libvchbridge.ld.so
else
  shim_path=$bin/libvchbridge.ld.so
fi
args=(--shim "$shim_path" --entry "$entry" --connect "$connect" --disconnect-thread "$disc_thread" --seed "$seed")
[[ -n $crash_loop ]] && args+=(--crash-loop "$crash_loop")
[[ $flood != 0 ]] && args+=(--flood "$flood")
if [[ $engine == standin ]]; then
  args+=(--engine-ctl)
else
  args+=(--reconnect-step)
fi

echo "== whole chain: engine $engine, link $link_type, entry $entry, shim through its $via, events $connect," \
  "disconnect on the $disc_thread thread"
echo "== run folder $run"
rc=0
# In the sanitizer build every process of the chain writes its sanitizer reports to the run folder
# (the options' later log_path wins); any report fails the run, whatever the processes' exit codes.
mkdir "$run/sanitizer"
sanitizer_log="log_path=$run/sanitizer/report:log_exe_name=1"
env HOME="$run/home" TMPDIR="$run/tmp" XDG_CONFIG_HOME="$run/home/.config" XDG_CACHE_HOME="$run/home/.cache" \
  XDG_DATA_HOME="$run/home/.local/share" OX_ENGINE_LOG="$run/engine.log" \
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}$sanitizer_log" UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}$sanitizer_log" \
  timeout --kill-after=20 600 "$vchsim" "${args[@]}" </dev/null || rc=$?

if [[ $engine == chromium && -f $run/engine.log ]]; then
  echo "== what the page showed (its console)"
  grep -a "CONSOLE" "$run/engine.log" | sed -E -e 's/^.*CONSOLE[^]]*\] "//' -e 's/", source: .*$//' | cut -c1-200 | sed "s/^/  /" || true
fi
for report in "$run"/sanitizer/*; do
  [[ -e $report ]] || continue
  echo "== sanitizer report of ${report##*/report.} (program and process id)" >&2
  cat "$report" >&2
  rc=1
done
leftover=$(find "$run/tmp" -mindepth 1 2>/dev/null | head -20)
if [[ -n $leftover ]]; then
  echo "== left in the temporary folder:" >&2
  echo "$leftover" >&2
  rc=1
fi
if ((rc == 0)); then
  echo "== whole chain: PASS"
else
  echo "== whole chain: FAIL ($rc)" >&2
fi
exit "$rc"
