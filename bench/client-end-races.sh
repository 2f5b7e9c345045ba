#!/usr/bin/env bash
# The failure rate of a cell of the client-end matrix on a loaded machine: the cell runs many times
# (vchclientend --repeat N --keep-going, each run a new client in a new run folder) beside busy
# loops that keep the processors taken. CTest runs the racing cells with fewer repetitions and
# stops at the first failure (src/VMware/CMakeLists.txt); this is the measurement behind them.
#
#   bash bench/client-end-races.sh [--build-dir DIR] [--runs N] [--busy N] CELL...
#
# CELL is a test's name, e.g. ClientEnd.ExitOnThread.RacingDisconnect.SharedMemory; its command is
# the one CTest runs, with the repetitions replaced. Default: 30 runs beside 6 busy loops
# (`yes >/dev/null`), in the plain build folder "build"; a sanitizer build's folder gets the
# sanitizer options of scripts/test.sh. One line per cell: the failed runs, the seconds and the
# load average at the end (the busy loops count in it); a race also says where its ends landed.
# The output of a cell with failures is kept under the folder printed at the end. Exit code 0 when
# no run failed.
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$repo/build runs=30 busy=6 cells=()
while (($#)); do
  case $1 in
    --build-dir) build_dir=$2; shift ;;
    --runs) runs=$2; shift ;;
    --busy) busy=$2; shift ;;
    -*) echo "client-end-races: unknown option $1" >&2; exit 2 ;;
    *) cells+=("$1") ;;
  esac
  shift
done
((${#cells[@]} > 0)) || { echo "client-end-races: name at least one cell (a ClientEnd.* test)" >&2; exit 2; }
[[ $runs =~ ^[1-9][0-9]*$ && $busy =~ ^[0-9]+$ ]] || { echo "client-end-races: --runs and --busy take counts" >&2; exit 2; }

# A sanitizer build (OX_FUZZ=ON implies the sanitizers, see CMakeLists.txt).
if grep -q -E '^OX_SANITIZE:STRING=.+|^OX_FUZZ:BOOL=ON' "$build_dir/CMakeCache.txt" 2>/dev/null; then
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}:exitcode=86"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}:halt_on_error=1:exitcode=86"
fi

busy_pids=()
stop_busy() {
  local pid
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${busy_pids[@]}"; do wait "$pid" 2>/dev/null; done
  busy_pids=()
}
trap stop_busy EXIT
for ((i = 0; i < busy; ++i)); do
  yes >/dev/null &
  busy_pids+=($!)
done

out=$(mktemp -d "${TMPDIR:-/tmp}/client-end-races.XXXXXXXX")
failed_cells=0 cell_number=0
for cell in "${cells[@]}"; do
  # "N: Test command: "/path/vchclientend" "--host" ...": CTest's own quoting of the arguments.
  line=$(ctest --test-dir "$build_dir" -N -V -R "^${cell//./\\.}\$" 2>/dev/null | sed -n 's/^[0-9]*: Test command: //p' | head -1)
  if [[ -z $line ]]; then
    echo "$cell: no such test in $build_dir" >&2
    failed_cells=$((failed_cells + 1))
    continue
  fi
  eval "command=($line)"
  args=()
  for ((i = 0; i < ${#command[@]}; ++i)); do
    if [[ ${command[i]} == --repeat ]]; then
      i=$((i + 1))
    else
      args+=("${command[i]}")
    fi
  done
  log=$out/$cell.log
  # The runs' folders (kept when a run fails) lie under the output folder, by number: the client's
  # socket is named within them, and a socket's path is short.
  cell_number=$((cell_number + 1))
  runs_dir=$out/$cell_number
  mkdir -p "$runs_dir"
  start=$(date +%s.%N)
  TMPDIR=$runs_dir "${args[@]}" --repeat "$runs" --keep-going >"$log" 2>&1
  rc=$?
  secs=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  verdict=$(grep -o 'repetitions failed: .*' "$log" | tail -1)
  landed=$(grep -o 'the ends landed:.*' "$log" | tail -1)
  printf '%s: %s; %ss, load %s, %s busy loops%s\n' "$cell" "${verdict:-no verdict (see the log)}" "$secs" "$load" \
    "$busy" "${landed:+; $landed}"
  if ((rc == 0)); then
    rm -f "$log"
    rmdir "$runs_dir" 2>/dev/null
  else
    failed_cells=$((failed_cells + 1))
  fi
done
stop_busy
if ((failed_cells == 0)); then
  rmdir "$out" 2>/dev/null
else
  echo "output of the cells with failures: $out"
fi
((failed_cells == 0))
