#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice (a plain build, and one with
# AddressSanitizer and UndefinedBehaviorSanitizer), runs each fuzz target for a bounded time, and
# fails when the run left anything in the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=${JOBS:-$(nproc)}

# Everything git sees besides our own build folders; compared before and after the run.
tree_state() {
  git status --porcelain --ignored 2>/dev/null | grep -v -E '^!! build[^/]*/$' || true
}
before=$(tree_state)

build_and_test() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error
}

echo "== plain build and tests"
build_and_test "${BUILD_DIR:-build}" -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
# Less optimisation and debug information than the plain build: these objects exist only to run
# the tests under the sanitizers, and compile in about half the time.
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
build_and_test "${ASAN_BUILD_DIR:-build-asan}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DOX_SANITIZE=address,undefined -DOX_BENCHMARKS=OFF

echo "== fuzz targets"
# Ten seconds per share (35 shares for 31 targets) keeps the fuzzing within about four minutes on a
# two-core machine.
bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"

after=$(tree_state)
if [ "$before" != "$after" ]; then
  echo "The run changed the source tree:" >&2
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") >&2 || true
  exit 1
fi
echo "== all passed; source tree unchanged"
