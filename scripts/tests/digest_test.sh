#!/usr/bin/env bash
# The digest of failed tests (scripts/test.sh --digest):
#   ManyFailures      a run where more tests failed than it explains: each explained one with its
#                     failure line, and the rest named, with how many there were;
#   OnlyFailureLines  a run written by hand, whose failed programs also ran passing tests named
#                     like failures ("...Timeout", "...Failure", "...exception", "...Sanitizer"):
#                     the digest shows the failures' lines and the hung test's own, and not one line
#                     of a passing test.
#   digest_test.sh CASE CMAKE CTEST
set -euo pipefail
case=$1 cmake=$2 ctest=$3
repo=$(cd "$(dirname "$0")/../.." && pwd)
source "$repo/scripts/tests/checks.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/digest-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The digest of BUILD into $digest, shown, and checked to succeed.
digest=$work/digest.txt
run_digest() {
  local digest_rc=0
  bash "$repo/scripts/test.sh" --digest "$1" >"$digest" 2>&1 || digest_rc=$?
  echo "test.sh --digest exited with $digest_rc; its output:"
  sed 's/^/    | /' "$digest"
  check "the digest itself succeeds" "$((digest_rc == 0))"
}

many_failures() {
  # Eleven failed tests, which CTest lists by number, and one that passes.
  local project=$work/project n
  mkdir "$project"
  {
    echo 'cmake_minimum_required(VERSION 3.16)'
    echo 'project(DigestOfMany NONE)'
    echo 'enable_testing()'
    echo 'add_test(NAME Passes COMMAND sh -c "echo fine")'
    for n in 01 02 03 04 05 06 07 08 09 10 11; do
      echo "add_test(NAME Fails.$n COMMAND sh -c \"echo 'where $n: Failure'; echo 'why $n'; exit 1\")"
    done
  } >"$project/CMakeLists.txt"
  "$cmake" -S "$project" -B "$project/build" >"$work/configure.txt" 2>&1 || { cat "$work/configure.txt"; exit 1; }
  local ctest_rc=0
  "$ctest" --test-dir "$project/build" </dev/null >"$work/ctest.txt" 2>&1 || ctest_rc=$?
  check "CTest fails the run" "$((ctest_rc != 0))"
  run_digest "$project/build"
  local explained more
  explained=$(grep -c -E '^-- Fails\.[0-9]+ \(' "$digest" || true)
  check "the digest explains eight failed tests" "$((explained == 8))" "$explained explained"
  check "each explained test comes with its failure line" \
    "$(( $(grep -c -E '^where [0-9]+: Failure$' "$digest" || true) == 8 ))"
  check "the passed test is not in it" "$(lacks grep -q -w 'Passes' "$digest")"
  more=$(grep -E '^-- and [0-9]+ more failed tests' "$digest" || true)
  check "it says how many more failed" "$(holds grep -q -E '^-- and 3 more failed tests' <<<"$more")" "${more:-no such line}"
  for n in 09 10 11; do
    check "it names Fails.$n among them" "$(holds grep -q -w "Fails\.$n" <<<"$more")"
  done
}

# GoogleTest's lines of passing tests whose names hold every word a failure line may hold, as a
# whole program's run prints them (all of them named "Passing...", which the digest must not show).
passing_tests() {
  local suite=$1 name
  for name in ConnectTimeout ReportsFailure TimeoutFailure ThrowsexceptionSafely AddressSanitizerQuiet \
    AbortedWriteFAILED RuntimeErrorFailure; do
    echo "[ RUN      ] $suite.Passing$name"
    echo "[       OK ] $suite.Passing$name (3 ms)"
  done
  echo "[ RUN      ] $suite.PassingSkipsTimeout"
  echo "[  SKIPPED ] $suite.PassingSkipsTimeout (0 ms)"
}

# A test of LastTest.log: "number/total Testing: name", its output, its time, its verdict.
logged_test() {
  local number=$1 name=$2 output=$3
  printf '%s/3 Testing: %s\n%s/3 Test: %s\nCommand: "run-test-program.sh"\nOutput:\n' "$number" "$name" "$number" "$name"
  echo "----------------------------------------------------------"
  printf '%s\n' "$output"
  printf '<end of output>\nTest time =  12.50 sec\n----------------------------------------------------------\nTest Failed.\n\n'
}

only_failure_lines() {
  local build=$work/build hung failing sanitized
  mkdir -p "$build/Testing/Temporary"
  # A program that its runner ended in a hung test, after many passing ones.
  hung=$(
    echo "[==========] Running 20 tests from 1 test suite."
    passing_tests Link
    passing_tests Link2
    passing_tests Link3
    echo "[ RUN      ] Link.HangsForEver"
    echo "waiting for the peer's answer"
    echo "run-test-program: Link_tests: the test Link.HangsForEver timed out: it ran for more than 120 s, the bound of each test (OX_TEST_CASE_TIMEOUT); the program was ended there, so the tests after it did not run"
  )
  # A program with one failed test among passing ones.
  failing=$(
    passing_tests Relay
    echo "[ RUN      ] Relay.DropsOnTimeout"
    echo "/work/src/src/Relay/tests/Relay_test.cpp:42: Failure"
    echo "Expected equality of these values:"
    echo "  dropped"
    echo "    Which is: 3"
    echo "[  FAILED  ] Relay.DropsOnTimeout (12 ms)"
    passing_tests Relay2
    echo "[==========] 18 tests from 2 test suites ran. (80 ms total)"
    echo "[  FAILED  ] 1 test, listed below:"
    echo "[  FAILED  ] Relay.DropsOnTimeout"
  )
  # A program that a sanitizer ended in the middle of passing tests.
  sanitized=$(
    passing_tests Queue
    echo "[ RUN      ] Queue.TakesBack"
    echo "==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010"
    echo "    #0 0x4f00 in Queue::Take() Queue.cpp:17"
    echo "SUMMARY: AddressSanitizer: heap-use-after-free Queue.cpp:17 in Queue::Take()"
  )
  {
    logged_test 1 Link_tests.Whole "$hung"
    logged_test 2 Relay_tests.Whole "$failing"
    logged_test 3 Queue_tests.Whole "$sanitized"
  } >"$build/Testing/Temporary/LastTest.log"
  printf '1:Link_tests.Whole\n2:Relay_tests.Whole\n3:Queue_tests.Whole\n' >"$build/Testing/Temporary/LastTestsFailed.log"
  run_digest "$build"
  local shown
  shown=$(grep -n 'Passing' "$digest" || true)
  check "no line of a passing test is in it" "$(holds test -z "$shown")" "$(head -c 600 <<<"$shown")"
  local under
  under=$(grep -A1 -E '^-- Link_tests\.Whole \(.*a test in it timed out\)$' "$digest" | tail -n 1)
  check "the hung test's line comes first, under its program" \
    "$(holds grep -q 'the test Link.HangsForEver timed out' <<<"$under")" "${under:-no heading of Link_tests.Whole}"
  check "the hung test's own lines are shown" \
    "$(holds grep -q -x -F -e "[ RUN      ] Link.HangsForEver" "$digest")"
  check "what the hung test said last is shown" "$(holds grep -q -x "waiting for the peer's answer" "$digest")"
  check "the failure's lines are shown" \
    "$(holds grep -q -x -F '/work/src/src/Relay/tests/Relay_test.cpp:42: Failure' "$digest")"
  check "the lines after the failure are shown" "$(holds grep -q -x '    Which is: 3' "$digest")"
  check "the failed test's verdict is shown" "$(holds grep -q -x -F '[  FAILED  ] Relay.DropsOnTimeout (12 ms)' "$digest")"
  check "the sanitizer's report is shown" \
    "$(holds grep -q -F '==4242==ERROR: AddressSanitizer: heap-use-after-free' "$digest")"
  check "the sanitizer's summary is shown" "$(holds grep -q '^SUMMARY: AddressSanitizer' "$digest")"
}

case $case in
  ManyFailures) many_failures ;;
  OnlyFailureLines) only_failure_lines ;;
  *) echo "usage: digest_test.sh ManyFailures|OnlyFailureLines CMAKE CTEST" >&2; exit 2 ;;
esac
exit "$failed"
