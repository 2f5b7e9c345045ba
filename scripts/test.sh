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
# --- Sanitizer findings fail the run, in whatever process they happen. A sanitizer ends a process
# with exit code 86, which no test expects of a process (many expect 1 of a failed check), and
# writes its report to a folder of this run instead of standard error, which most tests do not
# read. The test programs (src/TestSupport/TestMain.cpp) and scripts/run-chain.sh send the reports
# of the processes they start to folders of their own and fail the test concerned; a report that
# still lands here (a process started outside both) fails the run and is printed.
sanitizer_reports=$(mktemp -d "${TMPDIR:-/tmp}/ox-sanitizer-reports.XXXXXX")
sanitizer_options="exitcode=86:log_path=$sanitizer_reports/report:log_exe_name=1"
check_sanitizer_reports() {
  local report found=0
  for report in "$sanitizer_reports"/*; do
    [[ -e $report ]] || continue
    found=1
    echo "== sanitizer report of a process of the run (program and process id: ${report##*/report.})" >&2
    cat "$report" >&2
  done
  rm -rf "$sanitizer_reports"
  ((found == 0)) || { echo "The sanitizers reported the findings above." >&2; return 1; }
}
trap 'check_sanitizer_reports || true' EXIT  # when the build or the tests fail: shown all the same
# Less optimisation and debug information than the plain build: these objects exist only to run
# the tests under the sanitizers, and compile in about half the time.
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}:$sanitizer_options" \
UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}:halt_on_error=1:$sanitizer_options" \
build_and_test "${ASAN_BUILD_DIR:-build-asan}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DOX_SANITIZE=address,undefined -DOX_BENCHMARKS=OFF
trap - EXIT
check_sanitizer_reports
# --- end of the sanitizer findings' check

echo "== fuzz targets"
# Ten seconds per target keeps the whole run within its time budget on a two-core machine.
bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"

after=$(tree_state)
if [ "$before" != "$after" ]; then
  echo "The run changed the source tree:" >&2
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") >&2 || true
  exit 1
fi
echo "== all passed; source tree unchanged"
