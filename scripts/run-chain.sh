#!/usr/bin/env bash
# The whole chain on one machine: the simulated virtualisation client (vchsim) loads the loader
# shim, which loads the plug-in; the plug-in opens the channel, makes the local link and starts
# mediahost, which starts the engine (headless Chromium on a page of ours, or the native stand-in)
# and relays its messages. vchsim plays the hosted side, checks what crossed each way, disconnects,
# and checks that everything ended and nothing was left behind.
#
#   bash scripts/run-chain.sh                 # installs what is missing, builds, runs with Chromium
#   bash scripts/run-chain.sh --engine standin --link tcp
#   bash scripts/run-chain.sh --installed DIR # the shim, plug-in, mediahost and config.ini of DIR
#
# Options: --engine chromium|standin  --link shm|tcp  --entry plain|ex  --via link|file (the shim
# reached through a symbolic link or its real file)  --connect after-entry|during-entry
# --disconnect-thread entry|other  --installed DIR (a folder made by `cmake --install`: its files
# are checked and its config.ini read as the plug-in reads it, which must load (a key no setting
# has, misspelled, is named on a NOTE line with the nearest known key); then the folder runs
# from a copy, where the run sets its link and engine (and its start delay) on the lines of those
# keys; vchsim and the stand-in still come from the build)  --install (install the
# build into the run folder and run that)  --verbose (the whole journal as it comes: every process
# seen, the processes' own output, every progress line, the page's console)  --keep (keep the run
# folder, with the journal in journal.txt)  --no-build  --build-dir DIR
# --vchsim/--shim/--plugin/--mediahost/--standin FILE (built files, default: under the build dir)
# --skip-code N (exit with N when Chromium is not installed; default: fail)  --seed N (the client's
# choices of chunk sizes and write completions; default 1)  --crash-loop mediahost|engine (instead of
# the exchange, kill that process at random points, seeded by --seed, until the plug-in's restart
# budget is spent; the stand-in engine only)  --flood N (after the exchange, N Data of 1 KiB from the
# hosted side as fast as its session takes them; the whole flood must reach the plug-in, and come
# back from the engine or be dropped at the plug-in's bound, each message lost counted where it was
# lost; the stand-in engine only)
# --burst engine|hosted:COUNT:SIZE:WINDOW (instead of the exchange, COUNT messages of SIZE
# characters from the engine to the hosted side or back, each acknowledged, at most WINDOW
# unacknowledged; every one must arrive once, in order and intact, without a restart; the stand-in
# engine only; from the engine ":echo" has the hosted side answer each with its own text, and
# ":exit-after=N" has the engine send "request_exit" after N, then what the media host counted as
# delivered must arrive and the plug-in must lose none of what it read; ":write-stall=MS" has the
# client keep one of the plug-in's writes for MS ms; ":disconnect-after=MS" has the client, which
# then completes every write inside the call, disconnect MS ms into the burst, and every message
# the media host counted as delivered must have reached the hosted side or be counted by the
# plug-in at the end of its channel session)  --engine-slow-ms N (the
# stand-in engine sleeps N ms per message it receives: during a flood until it reached the
# plug-in, whose drop at its bound is then required; in a burst toward the engine, 5 by default)
# --complete-when-sent (the client sends inside each write call, 150 us of the plug-in's thread, and
# completes the plug-in's writes once sent into its network connection, which holds 4 MiB the
# hosted side has not taken, not only while the hosted side is at most 256 KiB behind)
# --fail-check PREFIX (vchsim's first check whose name starts with PREFIX fails whatever its
# outcome: for the tests of what reads a failed run)  --fault NAME (vchsim plants a fault in the
# exchange, a crash or kill of the media host or the engine: for the tests of the run's judgement,
# which must fail it; the stand-in engine only).
#
#   bash scripts/run-chain.sh --engine standin --link tcp --burst engine:600:60000:150
#   bash scripts/run-chain.sh --engine standin --link tcp --burst engine:600:60000:1000:echo --complete-when-sent
#   bash scripts/run-chain.sh --engine standin --flood 100000 --engine-slow-ms 5
#
# By default the output is one progress line, the checks, what crossed each way and the result.
# On a failure the last lines of the concerned processes' logs follow, and the run folder is kept.
# The run folder lies in a new folder under TMPDIR and is otherwise removed at the end. Exit code
# 0: every check passed; the closing "== whole chain: PASS" comes only then, never after a failed
# check or a non-zero exit code of vchsim, and the result line shown says FAIL in both cases.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

engine=chromium link=shm entry=ex via=link connect=after-entry disc_thread=entry
keep=0 verbose=0 build=1 build_dir=$repo/build skip_code="" seed=1 installed="" install=0 crash_loop="" flood=0 burst="" slow_ms=""
fail_check="" fault="" complete_when_sent=0
vchsim="" shim="" plugin="" mediahost="" standin=""
while (($#)); do
  case $1 in
    --engine) engine=$2; shift ;;
    --link) link=$2; shift ;;
    --entry) entry=$2; shift ;;
    --via) via=$2; shift ;;
    --connect) connect=$2; shift ;;
    --disconnect-thread) disc_thread=$2; shift ;;
    --installed) installed=$2; shift ;;
    --install) install=1 ;;
    --keep) keep=1 ;;
    --verbose) verbose=1 ;;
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
    --burst) burst=$2; shift ;;
    --engine-slow-ms) slow_ms=$2; shift ;;
    --fail-check) fail_check=$2; shift ;;
    --fault) fault=$2; shift ;;
    --complete-when-sent) complete_when_sent=1 ;;
    *) echo "run-chain: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case $engine in chromium | standin) ;; *) echo "run-chain: --engine chromium|standin" >&2; exit 2 ;; esac
case $link in shm) link_type=SharedMemory ;; tcp) link_type=Tcp ;; *) echo "run-chain: --link shm|tcp" >&2; exit 2 ;; esac
case $via in link | file) ;; *) echo "run-chain: --via link|file" >&2; exit 2 ;; esac
if [[ -n $installed && ! -d $installed ]]; then
  echo "run-chain: --installed $installed: no such folder" >&2
  exit 2
fi
[[ -z $installed ]] || installed=$(cd "$installed" && pwd)
case $crash_loop in "" | mediahost | engine) ;; *) echo "run-chain: --crash-loop mediahost|engine" >&2; exit 2 ;; esac
if [[ (-n $crash_loop || $flood != 0 || -n $burst || -n $slow_ms || -n $fault) && $engine != standin ]]; then
  echo "run-chain: --crash-loop, --flood, --burst, --engine-slow-ms and --fault need --engine standin" >&2
  exit 2
fi

# The build's output goes to a log in the build folder; a terminal sees its latest line in place.
quietly() {
  local log=$1 status width
  shift
  if [[ -t 1 ]]; then
    width=$(stty size 2>/dev/null </dev/tty | cut -d' ' -f2 || true)
    ((${width:-0} > 20)) || width=80
    "$@" 2>&1 | tee -a "$log" | while IFS= read -r line; do printf '\r\033[K%s' "${line:0:width-1}"; done
    status=${PIPESTATUS[0]}
    printf '\r\033[K'
    return "$status"
  fi
  "$@" >>"$log" 2>&1
}
if ((build)); then
  bash "$repo/scripts/install-deps.sh"
  mkdir -p "$build_dir"
  build_log=$build_dir/run-chain-build.log
  echo "== building vchsim and the deliverables in $build_dir (its output: $build_log)"
  : >"$build_log"
  if ! quietly "$build_log" cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ||
    ! quietly "$build_log" cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target vchsim; then
    tail -n 30 "$build_log" >&2
    echo "run-chain: the build failed; its whole output is in $build_log" >&2
    exit 1
  fi
fi
: "${vchsim:=$build_dir/src/Sim/vchsim}"
: "${shim:=$build_dir/src/VdiCommon/ProxyLib/libvchbridge.ld.so}"
: "${plugin:=$build_dir/src/VMware/libvchbridge.so.1}"
: "${mediahost:=$build_dir/src/PelionVdi/mediahost}"
: "${standin:=$build_dir/src/PelionVdi/MediaHostEngineStandIn}"
# The run links to these from its own folders: absolute paths.
for var in build_dir vchsim shim plugin mediahost standin; do
  printf -v "$var" '%s' "$(realpath -m "${!var}")"
done
needed=("$vchsim")
[[ -n $installed ]] || ((install)) || needed+=("$shim" "$plugin" "$mediahost")
for f in "${needed[@]}"; do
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
journal=$run/journal.txt
rc=0
cleanup() {
  if ((keep || rc != 0)); then
    echo "run folder kept: $run"
  else
    rm -rf "$run"
  fi
}
trap cleanup EXIT

# In the sanitizer build every process this script starts writes its sanitizer reports to the run
# folder (the options' later log_path wins); any report fails the run, whatever the exit codes.
mkdir "$run/sanitizer"
sanitizer_log="log_path=$run/sanitizer/report:log_exe_name=1"
sanitizer_env=(ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}$sanitizer_log"
  UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}$sanitizer_log")

# A check of this script, printed as vchsim prints its own.
check() {
  local name=$1 ok=$2 detail=${3:-}
  if ((ok)); then
    echo "CHECK ok   $name"
  else
    echo "CHECK FAIL $name${detail:+: $detail}"
    rc=1
  fi
}

if ((install)); then
  installed=$run/installed
  if ! cmake --install "$build_dir" --prefix "$installed" >"$run/install.txt" 2>&1; then
    cat "$run/install.txt" >&2
    echo "run-chain: cmake --install $build_dir failed" >&2
    rc=1
    exit 1
  fi
fi

echo "== whole chain: engine $engine, link $link_type, entry $entry, shim through its $via, events $connect," \
  "disconnect on the $disc_thread thread${installed:+, from the installed folder $installed}"
((verbose)) && echo "== run folder $run"

# --- The installed folder: what the administrator places in the client's plug-in folder.
programs=(libvchbridge.ld.so libvchbridge.so.1 mediahost)
# The stripped program names its debug file in its .gnu_debuglink section.
debug_link_of() {
  readelf --string-dump=.gnu_debuglink "$1" 2>/dev/null | sed -n 's/^ *\[ *0\] *//p' | head -1
}
check_installed() {
  local dir=$1 f missing="" stripped=1 detail="" sections
  for f in "${programs[@]}" config.ini config.ini.example; do
    [[ -f $dir/$f ]] || missing+=" $f"
  done
  [[ $(readlink "$dir/libvchbridge.so" 2>/dev/null) == libvchbridge.so.1 ]] || missing+=" libvchbridge.so -> libvchbridge.so.1"
  [[ ! -e $dir/debug.mode ]] || missing+=" (debug.mode must not be there)"
  check "installed: the shim, the plug-in with its link, mediahost, config.ini and its example side by side, no debug.mode" \
    "$([[ -z $missing ]] && echo 1 || echo 0)" "${missing# }"
  [[ -z $missing ]] || return 0
  for f in "${programs[@]}"; do
    sections=$(readelf -S -W "$dir/$f" 2>/dev/null | grep -o -E ' \.(symtab|debug_[a-z]+) ' | tr -d ' ' | tr '\n' ' ' || true)
    if [[ -n $sections || $(debug_link_of "$dir/$f") != "$f.debug" || ! -s $dir/$f.debug ]]; then
      stripped=0
      detail+="$f (${sections:-no debug link to an existing $f.debug}) "
    fi
  done
  check "installed: the programs are stripped and name their debug files beside them" "$stripped" "$detail"
  ((stripped)) && check_crash_report "$dir"
  return 0
}
# The installed mediahost crashes on purpose (the crash tester of config.ini): the report's
# addresses of mediahost must resolve to our functions through the debug file, with addr2line, as a
# developer reads a crash report sent in.
check_crash_report() {
  local dir=$1 crash=$run/crash report offsets names
  mkdir -p "$crash/home" "$crash/tmp"
  ln -s "$dir/mediahost" "$crash/mediahost"
  echo 'DoCrashJSON = {"time_ms":1,"crash_type":"Assert"}' >"$crash/config.ini"
  # A subshell, so that the shell's own notice of the ended process goes to the file as well.
  (env HOME="$crash/home" XDG_DATA_HOME="$crash/home/.local/share" TMPDIR="$crash/tmp" "${sanitizer_env[@]}" \
    timeout --kill-after=10 60 "$crash/mediahost" 127.0.0.1:1 </dev/null || true) >"$crash/output.txt" 2>&1
  report=$(find "$crash/home" -name '*.crash' -type f | head -1)
  offsets=""
  [[ -z $report ]] || offsets=$(sed -n 's/.*mediahost(+\(0x[0-9a-f]*\)).*/\1/p' "$report")
  names=""
  [[ -z $offsets ]] || names=$(addr2line -f -C -e "$dir/mediahost" $offsets 2>&1 | grep -v '^/' || true)
  check "installed: a crash report's addresses resolve through mediahost.debug" \
    "$(grep -q 'AppUtils::Crash' <<<"$names" && echo 1 || echo 0)" \
    "$( [[ -z $report ]] && echo "no crash report (output in $crash/output.txt)" || echo "report $report; resolved: $(head -3 <<<"$names" | tr '\n' ' ')")"
}

# The client's plug-in folder: the shim, the plug-in beside it (under the name the shim opens), the
# media host and config.ini beside the plug-in, the engine where config.ini points. The shim and
# the plug-in are files of the folder (linked hard when possible): both find their neighbours
# beside their resolved path. The media host may be a symbolic link: it goes by the path it was
# started with.
bin=$run/client/bin
mkdir -p "$bin/engine" "$run/client/plugins" "$run/home" "$run/tmp"
place() {
  ln "$1" "$2" 2>/dev/null || cp "$1" "$2"
}
if [[ $engine == chromium ]]; then
  engine_exe=engine/launch-chromium.sh
else
  engine_exe=engine/standin
fi
# The keys this run sets itself: its link, its engine, and the plug-in's start delay when the
# client's events come during the entry. Any other line of an installed config.ini stays as it is.
run_keys=(PelVdiTransportType PelVdiJsExe)
run_values=("PelVdiTransportType=$link_type" "PelVdiJsExe=$engine_exe")
if [[ $connect == during-entry ]]; then
  run_keys+=(PluginDelayMs)
  run_values+=(PluginDelayMs=1500)
fi
# config.ini read as the plug-in reads it (vchsim --check-config): the lines of the run's keys on
# standard output and a notice per key that no setting has on standard error, or the reader's
# message on standard error and a non-zero exit code.
read_config() {
  env HOME="$run/home" TMPDIR="$run/tmp" "${sanitizer_env[@]}" "$vchsim" --check-config "$1" "${run_keys[@]}" \
    </dev/null 2>"$run/config-check.txt"
}
# An installed config.ini is the administrator's, and the run judges it as it is: first read as the
# plug-in reads it, so that a file the plug-in would refuse (a key given twice, a value that does
# not convert, whichever key it is) fails the run with the reader's message, which names that file
# and its lines. Only then does the run set its keys, in its copy: each replaces the line of its key
# where the file has one (the file loaded, so it has one at most), else comes at the end, so every
# other line keeps its place. The copy must then load with the run's values.
copy_installed_config() {
  local admin=$1 copy=$2 lines setting key at appended=() got
  if ! lines=$(read_config "$admin"); then
    check "installed: config.ini loads as the plug-in reads it" 0 "$(cat "$run/config-check.txt")"
    return 0
  fi
  check "installed: config.ini loads as the plug-in reads it" 1
  # The keys no setting has (a misspelled key takes no effect): notices, the run goes on.
  sed 's/^/NOTE       /' "$run/config-check.txt"
  : >"$run/config-edits.txt"
  for setting in "${run_values[@]}"; do
    key=${setting%%=*}
    at=$(awk -F '\t' -v key="$key" '$1 == key { print $2 }' <<<"$lines")
    if [[ $at =~ ^[0-9]+$ ]]; then
      printf '%s\t%s\n' "$at" "$setting" >>"$run/config-edits.txt"
    else
      appended+=("$setting")
    fi
  done
  LC_ALL=C awk -F '\t' 'FNR == NR { put[$1] = $2; next } (FNR - 1) in put { print put[FNR - 1]; next } { print }' \
    "$run/config-edits.txt" "$admin" >"$copy"
  ((${#appended[@]} == 0)) || printf '%s\n' "${appended[@]}" >>"$copy"
  got=$(read_config "$copy" | awk -F '\t' '{ printf "%s%s=%s", (NR > 1 ? " " : ""), $1, $3 }') || got="refused: $(cat "$run/config-check.txt")"
  check "installed: the run's own keys take effect in its copy of config.ini ($copy)" \
    "$([[ $got == "${run_values[*]}" ]] && echo 1 || echo 0)" "$got"
}
if [[ -n $installed ]]; then
  check_installed "$installed"
  ((rc != 0)) || copy_installed_config "$installed/config.ini" "$bin/config.ini"
  if ((rc != 0)); then
    echo "== whole chain: FAIL (the installed folder $installed)" >&2
    exit "$rc"
  fi
  for f in "${programs[@]}" "${programs[@]/%/.debug}"; do
    place "$installed/$f" "$bin/$f"
  done
  ln -s libvchbridge.so.1 "$bin/libvchbridge.so"
  mediahost=$installed/mediahost
else
  place "$shim" "$bin/libvchbridge.ld.so"
  place "$plugin" "$bin/libvchbridge.so.1"
  ln -s libvchbridge.so.1 "$bin/libvchbridge.so"
  ln -s "$mediahost" "$bin/mediahost"
  printf '%s\n' "${run_values[@]}" >"$bin/config.ini"
fi
ln -s ../bin/libvchbridge.ld.so "$run/client/plugins/libvchbridge.ld.so"
if [[ $engine == chromium ]]; then
  cp "$repo/src/Sim/engine/page.html" "$repo/src/Sim/engine/launch-chromium.sh" "$bin/engine/"
  chmod +x "$bin/engine/launch-chromium.sh"
else
  ln -s "$standin" "$bin/engine/standin"
fi

if [[ $via == link ]]; then
  shim_path=$run/client/plugins/libvchbridge.ld.so
else
  shim_path=$bin/libvchbridge.ld.so
fi
args=(--shim "$shim_path" --entry "$entry" --connect "$connect" --disconnect-thread "$disc_thread" --seed "$seed")
[[ -n $crash_loop ]] && args+=(--crash-loop "$crash_loop")
[[ $flood != 0 ]] && args+=(--flood "$flood")
[[ -n $burst ]] && args+=(--burst "$burst")
[[ -n $slow_ms ]] && args+=(--engine-slow-ms "$slow_ms")
[[ -n $fail_check ]] && args+=(--fail-check "$fail_check")
[[ -n $fault ]] && args+=(--fault "$fault")
((complete_when_sent)) && args+=(--complete-when-sent)
if [[ $engine == standin ]]; then
  args+=(--engine-ctl --link "$link")
else
  args+=(--reconnect-step)
fi

# vchsim's journal: every line goes to journal.txt; by default the terminal gets the checks (with
# their details cut to a line), one progress line (redrawn in place on a terminal, else the last
# one) and, at the end, what crossed each way counted per direction. The processes seen and the
# processes' own output (they share vchsim's standard output) stay in the journal; a check or
# result line comes through whatever its prefix. The result shown is vchsim's last, turned into a
# failure when a check failed or vchsim's exit code (the line this script adds) is not 0.
story() {
  local tty=0 width=${COLUMNS:-0}
  [[ -t 1 ]] && tty=1
  if ((tty && width == 0)); then
    width=$(stty size 2>/dev/null </dev/tty | cut -d' ' -f2 || true)
  fi
  ((width > 20)) || width=160
  awk -v tty="$tty" -v width="$width" '
    function cut(text) { return length(text) > width - 1 ? substr(text, 1, width - 4) "..." : text }
    function clear() { if (tty && drawn) { printf "\r\033[K"; drawn = 0 } }
    function draw() { if (tty && progress != "") { printf "%s", cut(progress); drawn = 1 } }
    function show(text) { clear(); print text; draw(); fflush() }
    function settle() { clear(); if (progress != "") print cut(progress); progress = ""; fflush() }
    # The number before " bytes" (a deflated payload is counted at its full size).
    function size(text,   at, head, last) {
      at = index(text, " bytes"); if (at == 0) return 0
      head = substr(text, 1, at - 1); last = split(head, words, " "); return words[last] + 0
    }
    function count(dir, what, text) {
      if (!(dir in seen)) { order[++dirs] = dir; seen[dir] = 1 }
      key = dir SUBSEP what
      if (!(key in kinds)) { kinds[key] = 1; whats[dir] = whats[dir] SUBSEP what }
      tally[key]++; bytes[dir] += size(text)
      if (text ~ / deflated /) deflated[dir]++
    }
    {
      line = $0; text = line
      if (line ~ /^\[vchsim exit code [0-9]+\]$/) { code = substr(line, 19) + 0; ended = 1; next }
      if (!sub(/^\[ *[0-9.]+\] /, "", text) && text !~ /^(CHECK FAIL |RESULT: )/) next  # the processes own output
      if (text ~ /^progress: /) { progress = text; clear(); draw(); fflush(); next }
      if (text ~ /^\[(hosted|engine) (<-|->) [a-z ]+\] /) {
        dir = substr(text, 2, index(text, "]") - 2); rest = substr(text, index(text, "]") + 2)
        split(rest, w, /[ :]/); count(dir, rest ~ / not sent/ ? "unsent " w[1] : w[1], rest); next
      }
      if (text ~ /^CHECK ok /) { show(cut(text)); next }
      if (text ~ /^CHECK FAIL /) { failed++; show(text); next }
      if (text ~ /^summary: /) { settle(); summary = text; next }
      if (text ~ /^RESULT: /) { result = text; next }
    }
    END {
      settle()
      # The hosted side and the engine first, then what the engine and the link saw of each other.
      m = split("hosted -> engine|hosted <- engine|engine <- media host|engine -> media host|" \
                "hosted -> media host|hosted <- media host", known, "|")
      for (i = 1; i <= m; i++) if (known[i] in seen) sorted[++total] = known[i]
      for (i = 1; i <= dirs; i++) { for (k = 1; k <= m; k++) if (order[i] == known[k]) break; if (k > m) sorted[++total] = order[i] }
      for (i = 1; i <= total; i++) {
        dir = sorted[i]; m = split(substr(whats[dir], 2), list, SUBSEP); what = ""
        for (k = 1; k <= m; k++) what = what (k > 1 ? ", " : "") tally[dir SUBSEP list[k]] " " list[k]
        extra = bytes[dir] > 0 ? ", " bytes[dir] " B" (deflated[dir] ? " (" deflated[dir] " deflated)" : "") : ""
        printf "crossed %-22s %s%s\n", dir ":", what, extra
      }
      if (summary != "") print cut(summary)
      if (!ended || code != 0) why = ended ? "vchsim exit code " code : "no exit code of vchsim"
      else if (failed > 0) why = failed (failed == 1 ? " failed check" : " failed checks")
      else why = ""
      if (why != "" && result !~ /^RESULT: FAIL/)
        result = "RESULT: FAIL (" why (result == "" ? "; vchsim wrote no result line" : "; vchsim wrote \"" result "\"") ")"
      if (result != "") print result
    }'
}

vchsim_rc=0
{
  env HOME="$run/home" TMPDIR="$run/tmp" XDG_CONFIG_HOME="$run/home/.config" XDG_CACHE_HOME="$run/home/.cache" \
    XDG_DATA_HOME="$run/home/.local/share" OX_ENGINE_LOG="$run/engine.log" \
    "${sanitizer_env[@]}" timeout --kill-after=20 600 "$vchsim" "${args[@]}" </dev/null || vchsim_rc=$?
  echo "[vchsim exit code $vchsim_rc]"
} | tee "$journal" | if ((verbose)); then cat; else story; fi
vchsim_rc=$(sed -n 's/^\[vchsim exit code \([0-9]*\)\]$/\1/p' "$journal" | tail -1)
if [[ -z $vchsim_rc ]]; then
  echo "run-chain: vchsim's exit code is missing from its journal" >&2
  rc=1
elif ((vchsim_rc != 0)); then
  rc=$vchsim_rc
fi
# A failed check fails the run whatever vchsim's exit code says.
if ((rc == 0)) && grep -a -q -E '^(\[ *[0-9.]+\] )?CHECK FAIL' "$journal"; then
  echo "run-chain: vchsim's journal has a failed check, yet vchsim's exit code is 0" >&2
  rc=1
fi

if [[ $engine == chromium && -f $run/engine.log ]]; then
  grep -a "CONSOLE" "$run/engine.log" | sed -E -e 's/^.*CONSOLE[^]]*\] "//' -e 's/", source: .*$//' | cut -c1-200 |
    sed "s/^/  /" >"$run/page-console.txt" || true
  if ((verbose)); then
    echo "== what the page showed (its console)"
    cat "$run/page-console.txt"
  fi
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

# --- On a failure: the last errors and warnings (else the last lines) of the logs of the processes
# the failed checks concern, and where each whole log is. The logs are scrambled (no debug mode):
# the media host's own LogDecr entry reads them back, from a folder with a debug.mode of its own.
logs=$run/home/.local/share/OxAppVdiModule/Universal/Logs
decode() {
  local dec=$run/decoder
  if [[ ! -e $dec/mediahost ]]; then
    mkdir -p "$dec/home" "$dec/tmp"
    ln -s "$mediahost" "$dec/mediahost"
    : >"$dec/debug.mode"
  fi
  env HOME="$dec/home" XDG_DATA_HOME="$dec/home/.local/share" TMPDIR="$dec/tmp" "${sanitizer_env[@]}" \
    "$dec/mediahost" /entry LogDecr "$1" </dev/null >/dev/null 2>&1 || true
  [[ -f ${1%.log}_dc.log ]] && echo "${1%.log}_dc.log"
}
# A record starts with its time; its further lines start with "||||".
last_records() {
  awk '/^[0-9][0-9]:[0-9][0-9]:[0-9][0-9]/ { keep = $0 ~ /\| \[(Important|Error|LogError|Warning)\] \|/ }
       keep { print }' "$1" | tail -n 12 | grep . || tail -n 12 "$1"
}
show_log() {
  local title=$1 file=$2 plain=$2
  [[ -f $file ]] || return 0
  if [[ $file == "$logs"/* ]]; then
    plain=$(decode "$file") || { echo "== $title: $file (could not be read back)"; return 0; }
  fi
  echo "== $title, its last errors and warnings (whole log: $plain)"
  last_records "$plain" | cut -c1-240 | sed 's/^/  /'
}
if ((rc != 0)); then
  failed=$(grep -a -E '^(\[ *[0-9.]+\] )?CHECK FAIL' "$journal" || true)
  # vchsim names each media host it sees, and its parent: the client, where the plug-in runs.
  started=$(sed -n 's/^\[ *[0-9.]*\] process \([0-9]*\) ([^)]*) is our mediahost, parent \([0-9]*\)$/\1 \2/p' "$journal")
  client_pid=$(cut -s -d' ' -f2 <<<"$started" | head -1)
  # The media hosts as the end check counts them, from its line "media host ends: media host <pid>:
  # <how>; ...": those seen running and every other process that wrote a log beside the plug-in's
  # (one killed before it had its name is never seen as a media host). Before that check (a run
  # that stopped early), those seen running.
  ends=$(sed -n 's/^\[ *[0-9.]*\] media host ends: //p' "$journal" | tail -1)
  if [[ -n $ends ]]; then
    host_pids=$(grep -o -E '(^|; )media host [0-9]+: ' <<<"$ends" | grep -o -E '[0-9]+' || true)
    listed="as the end check lists them"
  else
    host_pids=$(cut -d' ' -f1 <<<"$started")
    listed="as the client saw them start; the run ended before its end check"
  fi
  want_client=1 want_host=1 want_engine=0
  if grep -q -i 'engine' <<<"$failed"; then
    want_client=0 want_engine=1
  elif grep -q -i -E 'media ?host' <<<"$failed"; then
    want_client=0
  elif grep -q -i -E 'shim|plug-in|entry|channel' <<<"$failed"; then
    want_host=0
  fi
  host_logs=() client_log=""
  for f in "$logs"/*.log; do
    [[ -f $f && $f != *_dc.log ]] || continue
    pid=${f##*_pid}
    pid=${pid%.log}
    if grep -q -x "$pid" <<<"$host_pids"; then
      host_logs+=("$f")
    elif [[ -z $client_pid || $pid == "$client_pid" ]]; then
      client_log=$f
    fi
  done
  ((want_client)) && show_log "the plug-in's log (in the client, pid $client_pid)" "$client_log"
  hosts=$(grep -c . <<<"$host_pids" || true)
  if ((want_host && hosts > 0)); then
    echo "== $hosts $( ((hosts == 1)) && echo "media host was" || echo "media hosts were") started ($(tr '\n' ' ' <<<"$host_pids" | sed 's/ $//'), $listed)," \
      "${#host_logs[@]} with a log in $logs"
  fi
  if ((want_host && ${#host_logs[@]} > 0)); then
    show_log "the last mediahost's log" "${host_logs[${#host_logs[@]} - 1]}"
  fi
  ((want_engine)) && show_log "the engine's output" "$run/engine.log"
  echo "== vchsim's whole journal: $journal"
  echo "== whole chain: FAIL ($rc)" >&2
else
  echo "== whole chain: PASS"
fi
exit "$rc"
