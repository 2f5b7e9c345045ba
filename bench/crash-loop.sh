#!/usr/bin/env bash
# Crash loops over the whole chain, many seeds: for every seed and link, vchsim with the real
# plug-in, media host and stand-in engine kills the media host (odd seeds) or the engine (even
# seeds) at the seed's random points until the plug-in's restart budget is spent (see
# src/Sim/CrashLoop.h). Not in CTest (CTest runs four seeds as Chain.CrashLoop.*).
#
#   bash bench/crash-loop.sh [--build-dir DIR] [--seeds N] [--first N] [--links "shm tcp"]
#                            [--target alternate|mediahost|engine]
#
# Default: seeds 1..20 on both links. One line per run: link, target, seed, result, seconds, the
# longest call of the client into the plug-in and the restart times; the log of a failed run is
# kept under the output folder printed at the end. Exit code 0 when every run passed.
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$repo/build seeds=20 first=1 links="shm tcp" target=alternate
while (($#)); do
  case $1 in
    --build-dir) build_dir=$2; shift ;;
    --seeds) seeds=$2; shift ;;
    --first) first=$2; shift ;;
    --links) links=$2; shift ;;
    --target) target=$2; shift ;;
    *) echo "crash-loop: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case $target in alternate | mediahost | engine) ;; *) echo "crash-loop: --target alternate|mediahost|engine" >&2; exit 2 ;; esac

out=$(mktemp -d "${TMPDIR:-/tmp}/crash-loop.XXXXXXXX")
runs=0 failed=0
for link in $links; do
  for ((seed = first; seed < first + seeds; ++seed)); do
    t=$target
    if [[ $t == alternate ]]; then
      t=$([[ $((seed % 2)) == 1 ]] && echo mediahost || echo engine)
    fi
    log=$out/$link-$t-$seed.log
    start=$(date +%s.%N)
    if bash "$repo/scripts/run-chain.sh" --no-build --build-dir "$build_dir" --engine standin --link "$link" \
      --entry ex --crash-loop "$t" --seed "$seed" >"$log" 2>&1; then
      result=PASS
    else
      result=FAIL
      failed=$((failed + 1))
    fi
    runs=$((runs + 1))
    secs=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
    longest=$(grep -o 'longest call into the plug-in [0-9]* ms[^;]*' "$log" 2>/dev/null | tail -1)
    restarts=$(grep -o 'restart [0-9]: a new [a-z]* came up: after [0-9]* ms' "$log" 2>/dev/null |
      sed -E 's/.*after ([0-9]+) ms/\1/' | paste -sd, -)
    printf '%-4s %-9s seed %-3s %s %6ss  %s  restarts after ms: %s\n' "$link" "$t" "$seed" "$result" "$secs" \
      "${longest:-(see log)}" "${restarts:--}"
    [[ $result == PASS ]] && rm -f "$log"
  done
done
echo "crash loops: $runs runs, $failed failed"
if ((failed == 0)); then
  rmdir "$out" 2>/dev/null
else
  echo "logs of the failed runs: $out"
fi
((failed == 0))
