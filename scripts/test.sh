#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice (a plain GCC build, and a clang
# build with AddressSanitizer and UndefinedBehaviorSanitizer whose libraries are also instrumented
# for libFuzzer), runs each fuzz target of that second build for a bounded time, and fails when the
# run left anything in the source tree. Each phase prints its time.
set -euo pipefail
cd "$(dirname "$0")/.."

# The lines that say why each failed test failed, printed after everything else: the full output
# of a failed test is far above the end of a long run's log, which is often all a reader gets.
# Of a whole-chain run (scripts/run-chain.sh, vchsim) every failed check, the result and the end,
# a line each; of any other test the lines of a failure with a few after each (failure_lines; the
# lines with which GoogleTest begins and passes each test never count, whatever the test's name);
# of a test whose output shows none of those, the last lines of its output (of a program that its
# runner ended in a hung test, the last lines of that test). Each test's time comes with its name,
# and "timed out" where it timed out: CTest ended it at its time-out (its time reached its TIMEOUT),
# or the runner of a whole test program ended the program in a test that ran past the bound of
# each test (scripts/run-test-program.sh, whose line naming that test then comes first).
#   bash scripts/test.sh --digest BUILD_DIR   # the digest of the last ctest run in BUILD_DIR, alone
failure_digest() {
  local failed="$1/Testing/Temporary/LastTestsFailed.log" log="$1/Testing/Temporary/LastTest.log" name output
  local chain='^(\[ *[0-9.]+\] )?(CHECK FAIL |RESULT: )|^== (whole chain: |sanitizer report|left in the temporary)|^run-chain: '
  local cut_line='^run-test-program: .* timed out: '
  local explained=8 count timeouts saved time limit killed cut hung_test
  [[ -s $failed && -s $log ]] || return 0
  count=$(wc -l <"$failed")
  echo "== why the failed tests failed (whole output above, and in $log)"
  echo "free space where the tests write:"
  df -h "$1" "${TMPDIR:-/tmp}" || true
  # Each test's time-out as CTest holds it, "name<tab>seconds", from its description of the tests
  # (JSON, one key a line: a test's name comes before its properties, a property's before its value).
  # CTest starts a new LastTest.log for that too: the run's is put back.
  saved=$(mktemp "${TMPDIR:-/tmp}/ox-last-test-log.XXXXXX")
  cp -p "$log" "$saved"
  timeouts=$(ctest --test-dir "$1" --show-only=json-v1 2>/dev/null | awk '
    /^ *"name" : "/ { last = $0; sub(/^ *"name" : "/, "", last); sub(/",?$/, "", last); next }
    /^ *"properties" :/ { test = last; next }
    /^ *"value" : / && last == "TIMEOUT" { value = $0; sub(/^ *"value" : /, "", value); sub(/,$/, "", value); print test "\t" value; last = "" }') || true
  cp -p "$saved" "$log"
  rm -f "$saved"
  cut -d: -f2- "$failed" | head -n "$explained" | while IFS= read -r name; do
    # The test's output, then its time (the "Test time" line after it).
    output=$(awk -v want="$name" '
      $0 ~ /^[0-9]+\/[0-9]+ Testing: / { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); inside = ($0 == want); started = 0; next }
      inside && /^Output:$/ { started = 1; getline; next }
      inside && /<end of output>/ { started = 0 }
      inside && /^Test time = / { sub(/^Test time = */, ""); print "@@time " $0; inside = 0 }
      inside && started' "$log")
    time=$(sed -n 's/^@@time //p' <<<"$output" | tail -1)
    output=$(grep -v '^@@time ' <<<"$output" || true)
    limit=$(awk -F '\t' -v want="$name" '$1 == want { print $2; exit }' <<<"$timeouts")
    killed=0
    # CTest starts a test's timer on its event loop's clock, which can lag the test's own start
    # stamp by the loop's turn (tens of milliseconds when the machine is loaded): a test it ended
    # can show a time just under its limit. Within a second of the limit counts as ended by it.
    if [[ -n $limit ]] && awk -v took="${time%% *}" -v limit="$limit" 'BEGIN { exit !(limit > 0 && took + 1 >= limit + 0) }'; then
      killed=1
    fi
    cut=$(grep -E "$cut_line" <<<"$output" || true)
    hung_test=$(sed -n 's/^run-test-program: .*: the test \(.*\) timed out: .*/\1/p' <<<"$cut" | tail -n 1)
    if ((killed)); then
      echo "-- $name ($time; timed out: CTest ended it at its time-out of ${limit%.0} s)"
    elif [[ -n $cut ]]; then
      echo "-- $name ($time; a test in it timed out)"
    else
      echo "-- $name ($time)"
    fi
    {
      [[ -z $cut ]] || echo "$cut"
      if grep -q -E "$chain" <<<"$output"; then
        grep -E "$chain|Sanitizer|runtime error|No space left" <<<"$output"
      elif grep -v -E "$cut_line|$passing_lines" <<<"$output" | grep -q -E "$failure_lines"; then
        grep -v -E "$cut_line|$passing_lines" <<<"$output" | grep -E -A6 "$failure_lines"
      elif ((killed)); then
        echo "(timed out; the last lines of its output:)"
        tail -n 15 <<<"$output"
      elif [[ -n $cut ]]; then
        echo "(the last lines of the test that timed out:)"
        grep -v -E "$cut_line" <<<"$output" | awk -v hung="$hung_test" '
          $0 == "[ RUN      ] " hung { n = 0 }
          { lines[n++] = $0 }
          END { for (i = (n > 15 ? n - 15 : 0); i < n; i++) print lines[i] }'
      else
        echo "(no line of a failure; the last lines of its output:)"
        tail -n 15 <<<"$output"
      fi
    } | head -n 40 || true  # a test whose output says nothing of the kind is no reason to stop
  done
  if ((count > explained)); then
    echo "-- and $((count - explained)) more failed tests, not explained here (their output is above):" \
      "$(cut -d: -f2- "$failed" | tail -n +$((explained + 1)) | tr '\n' ' ')"
  fi
}
# The lines that say a test failed: GoogleTest's "file:line: Failure" and "[  FAILED  ]" lines, a
# check of a script test or of vchsim that failed, an exception that ended a program, the runner's
# own lines (a program that ended part way or left processes behind; its line naming a test that
# timed out is cut_line, shown first), a sanitizer's report, a full disk. Matched only against
# lines other than passing_lines: GoogleTest's lines that begin, pass or skip a test name it alone,
# and a name may hold any of those words ("[ RUN      ] Link.ConnectTimeout").
failure_lines=': Failure$|^\[  FAILED  \] |CHECK FAIL |^terminate called|C\+\+ exception|^Aborted|^run-test-program: |^==[0-9]+==ERROR: |^SUMMARY: [A-Za-z]*Sanitizer|Sanitizer report|runtime error: |No space left'
passing_lines='^\[ (RUN     |      OK| SKIPPED) \] '
if [[ ${1:-} == --digest ]]; then
  failure_digest "${2:?usage: test.sh --digest BUILD_DIR}"
  exit 0
fi

bash scripts/install-deps.sh
source scripts/sanitizer-build.sh

jobs=${JOBS:-$(nproc)}
# Most tests spend their time waiting on children, sockets and timers: run more than the cores.
test_jobs=${TEST_JOBS:-$((jobs * 3))}

# Everything git sees besides our own build folders; compared before and after the run.
tree_state() {
  git status --porcelain --ignored 2>/dev/null | grep -v -E '^!! build[^/]*/$' || true
}
before=$(tree_state)

# The run's own temporary files, removed however it ends.
temp_files=()
fuzz_pid=""
stop_fuzzing() { [[ -z $fuzz_pid ]] || kill -- "-$fuzz_pid" 2>/dev/null || true; }
on_exit() {
  stop_fuzzing
  ((${#temp_files[@]} == 0)) || rm -rf -- "${temp_files[@]}"
}
trap on_exit EXIT

started=$SECONDS
phase_start=$SECONDS
phase() {
  echo "== $1 (at $((SECONDS - started)) s)"
  phase_start=$SECONDS
}
phase_end() {
  echo "-- $1 took $((SECONDS - phase_start)) s"
}

run_tests() {
  ctest --test-dir "$1" -j "$test_jobs" --output-on-failure --no-tests=error
}

plain_dir=${BUILD_DIR:-build}
phase "plain build"
# Line tables only: the stacks and sanitizer reports keep their lines; full debug information was
# about a third of the build's time.
cmake -S . -B "$plain_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
cmake --build "$plain_dir" -j "$jobs"
phase_end "plain build"
san_dir=${ASAN_BUILD_DIR:-build-asan}
phase "plain tests, beside the sanitizer build (with the fuzz targets)"
# The plain tests mostly wait (on children, sockets and timers) while the build needs every core:
# the build runs at a lower priority, so that a test that needs the processor gets it at once, and
# takes whatever the tests leave. The tests' output follows once both have ended.
plain_log=$(mktemp "${TMPDIR:-/tmp}/ox-plain-tests.XXXXXX")
temp_files+=("$plain_log")
run_tests "$plain_dir" >"$plain_log" 2>&1 &
plain_pid=$!
san_rc=0
{ configure_sanitizer_build "$san_dir" && nice -n 10 cmake --build "$san_dir" -j "$jobs"; } || san_rc=$?
plain_rc=0
wait "$plain_pid" || plain_rc=$?
cat "$plain_log"
rm -f "$plain_log"
phase_end "plain tests and sanitizer build"
if ((plain_rc != 0)); then
  failure_digest "$plain_dir"
  echo "The plain tests failed (exit code $plain_rc)." >&2
  exit "$plain_rc"
fi
if ((san_rc != 0)); then
  echo "The sanitizer build failed (exit code $san_rc)." >&2
  exit "$san_rc"
fi

phase "sanitizer tests, beside the fuzz targets"
# The fuzz targets come from the build the sanitizer tests use, and the tests mostly wait: the
# targets run beside them, at the lowest priority, on the processor time the tests leave. Each
# runs for its wall-clock share all the same, so a starved input gets a longer limit before it
# counts as a hang. Their output follows the tests'.
fuzz_log=$(mktemp "${TMPDIR:-/tmp}/ox-fuzz-run.XXXXXX")
temp_files+=("$fuzz_log")
# A session of their own, so that a failed test run can stop them all.
FUZZ_BUILD_DIR=$san_dir FUZZ_NO_BUILD=1 FUZZ_INPUT_TIMEOUT=${FUZZ_INPUT_TIMEOUT:-30} \
  setsid nice -n 19 bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}" >"$fuzz_log" 2>&1 &
fuzz_pid=$!
# --- Sanitizer findings fail the run, in whatever process they happen. A sanitizer ends a process
# with exit code 86, which no test expects of a process (many expect 1 of a failed check), and
# writes its report to a folder of this run instead of standard error, which most tests do not
# read. The test programs (src/TestSupport/TestMain.cpp) and scripts/run-chain.sh send the reports
# of the processes they start to folders of their own and fail the test concerned; a report that
# still lands here (a process started outside both) fails the run and is printed.
sanitizer_reports=$(mktemp -d "${TMPDIR:-/tmp}/ox-sanitizer-reports.XXXXXX")
temp_files+=("$sanitizer_reports")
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
trap 'check_sanitizer_reports || true; on_exit' EXIT  # when the tests fail: shown all the same
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}:$sanitizer_options" \
UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}:halt_on_error=1:$sanitizer_options" \
run_tests "$san_dir" || { failure_digest "$san_dir"; false; }
trap on_exit EXIT
check_sanitizer_reports
# --- end of the sanitizer findings' check
phase_end "sanitizer tests"

fuzz_rc=0
wait "$fuzz_pid" || fuzz_rc=$?
fuzz_pid=""
echo "== fuzz targets (ten seconds per share; one share a target, a few more for the slow ones)"
cat "$fuzz_log"
rm -f "$fuzz_log"
phase_end "sanitizer tests and fuzz targets"
if ((fuzz_rc != 0)); then
  echo "The fuzz targets failed (exit code $fuzz_rc)." >&2
  exit "$fuzz_rc"
fi

after=$(tree_state)
if [ "$before" != "$after" ]; then
  echo "The run changed the source tree:" >&2
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") >&2 || true
  exit 1
fi
echo "== all passed in $((SECONDS - started)) s; source tree unchanged"
