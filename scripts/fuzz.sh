#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang with ASan, UBSan and LeakSanitizer; the sanitizer
# build of scripts/test.sh, see scripts/sanitizer-build.sh) and runs each one for a bounded time on
# a copy of its seed corpus, as many at once as there are cores. Any finding (crash, sanitizer
# report, leak, timeout, out-of-memory, a target's own check) fails the script; the input behind
# it is kept and printed in hex. So does a target that ran no input at all (it ended before
# fuzzing, or printed no final statistics). Each target's line in the summary gives its runs and
# speed.
#
#     scripts/fuzz.sh [seconds-per-share]        (default 60)
#
# A target runs for its shares times the given seconds: one share each, more for the few whose
# inputs are slow by nature (see `shares` below).
#
# FUZZ_BUILD_DIR: the build folder (default build-asan, relative to the repository);
# JOBS: build jobs (default: the cores); FUZZ_PARALLEL: targets run at once (default: the cores);
# FUZZ_INPUT_TIMEOUT: seconds one input may take before it counts as a hang (default 10).
# Nothing is written into the source tree: corpora, logs and artifacts go to a working folder under
# $TMPDIR, removed after a clean run and kept after a finding; the targets' own scratch files go to
# /dev/shm (else $TMPDIR) and are always removed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds-per-share]" >&2
  exit 2
fi

bash scripts/install-deps.sh
source scripts/sanitizer-build.sh

# The sanitizer build of scripts/test.sh: after that script's tests, nothing is left to build.
build_dir=${FUZZ_BUILD_DIR:-build-asan}
cores=$(nproc)
jobs=${JOBS:-$cores}
# FUZZ_NO_BUILD: the folder is built already (scripts/test.sh, whose tests are reading it meanwhile).
if [ -z "${FUZZ_NO_BUILD:-}" ]; then
  configure_sanitizer_build "$build_dir" >/dev/null
  cmake --build "$build_dir" -j "$jobs" --target fuzz_targets
fi

# Shares of the fuzzing time beyond the one every target has, for targets whose inputs are slow by
# nature, so that a short run still gives them some thousands of inputs: the relay manager builds
# a relay with both legs per input, the zip reader goes through a file and minizip's many small
# reads, the tunnel payload inflates streams of up to 16 MiB twice (ours and zlib's own).
declare -A shares=([RelayManager]=3 [ZipArchive]=2 [TunnelData]=2)

# Every fuzz/<Name>_fuzz.cpp is a target (fuzz/CMakeLists.txt declares one per file); the ones with
# more shares start first, so that none of them runs alone at the end.
targets=()
while read -r _ name; do
  targets+=("$name")
done < <(for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" _fuzz.cpp)
  echo "${shares[$name]:-1} $name"
done | sort -k1,1nr -k2,2)
parallel=${FUZZ_PARALLEL:-$cores}
input_timeout=${FUZZ_INPUT_TIMEOUT:-10}
if ((parallel > ${#targets[@]})); then parallel=${#targets[@]}; fi
if ((parallel < 1)); then parallel=1; fi

bin_dir=$(cd "$build_dir/fuzz" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/ox-fuzz.XXXXXX")
# The files the targets themselves write (the unscrambler's input and output, once per run) go to
# memory when it can be had: on a disk they cut the unscrambler's speed tenfold.
scratch_root=${TMPDIR:-/tmp}
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch_root=/dev/shm; fi
scratch=$(mktemp -d "$scratch_root/ox-fuzz-scratch.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# Sanitizer findings stop at once (the build also makes UBSan's fatal); stacks for UBSan too.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# ASan keeps freed blocks poisoned until 256 MB of later frees by default. An input's own blocks
# are far fewer, so a smaller quarantine still catches a use after free within the input, while
# freed memory is reused sooner: fewer fresh pages faulted in, and LeakSanitizer's checks walk
# fewer blocks.
export ASAN_OPTIONS="quarantine_size_mb=64${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

# Runs one target in its own folder; its exit code goes to $dir/rc. Never fails itself, so that the
# pool below can wait for any job.
run_target() {
  local name=$1
  local budget=$((seconds * ${shares[$name]:-1}))
  local dir="$work/$name"
  mkdir -p "$dir/corpus" "$dir/artifacts" "$scratch/$name"
  cp -R "fuzz/corpus/$name/." "$dir/corpus/"
  local rc=0
  # -rss_limit_mb also caps a single allocation; -timeout is per input. The outer timeout only
  # guards against a target that never starts fuzzing.
  (cd "$dir" && TMPDIR="$scratch/$name" timeout --kill-after=30 $((budget * 2 + 120)) \
    "$bin_dir/${name}_fuzz" -max_total_time="$budget" -rss_limit_mb=2048 -timeout="$input_timeout" \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus") >"$dir/log" 2>&1 || rc=$?
  echo "$rc" >"$dir/rc"
}

total_shares=0
for name in "${targets[@]}"; do total_shares=$((total_shares + ${shares[$name]:-1})); done
echo "Fuzzing ${#targets[@]} targets for ${seconds} s per share ($total_shares shares), $parallel at a time;" \
  "working folder $work"
running=0
for name in "${targets[@]}"; do
  if ((running >= parallel)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$name" &
  running=$((running + 1))
done
wait

failed=0
for name in "${targets[@]}"; do
  dir="$work/$name"
  rc=$(cat "$dir/rc" 2>/dev/null || echo missing)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -n 1)
  budget=$((seconds * ${shares[$name]:-1}))
  if [ "$rc" = "0" ] && [ -n "$runs" ] && [ "$runs" != "0" ]; then
    echo "$name: passed, ${runs} runs in ${budget} s, ${speed:-?} exec/s"
    continue
  fi
  failed=1
  if [ "$rc" != "0" ]; then
    echo "$name: FAILED (exit code $rc); log $dir/log, its end:"
  elif [ -z "$runs" ]; then
    echo "$name: FAILED: it ended without final statistics, so it ran no input; log $dir/log, its end:"
  else
    echo "$name: FAILED: it ran no input (0 executed units); log $dir/log, its end:"
  fi
  tail -n 80 "$dir/log" | sed 's/^/    /'
  for artifact in "$dir"/artifacts/*; do
    [ -f "$artifact" ] || continue
    echo "  input: $artifact ($(stat -c %s "$artifact") bytes), hex:"
    od -An -tx1 -v "$artifact" | head -n 256 | sed 's/^/   /'
  done
done

if ((failed)); then
  echo "Fuzzing found faults; inputs and logs are kept in $work"
  exit 1
fi
rm -rf "$work"
echo "Fuzzing found nothing."
