#!/usr/bin/env bash
# A whole-chain run that fails says so, and why, wherever it is read. A check of vchsim is made to
# fail on purpose (scripts/run-chain.sh --fail-check), or a fault is planted in the chain
# (--fault); run-chain.sh, run as the Chain tests run it, must then show the CHECK FAIL line of
# that check, a "RESULT: FAIL" and no "RESULT: PASS" anywhere, end with "== whole chain: FAIL" and
# a non-zero exit code; and the same run as a failed CTest test must show that check and the result
# in the digest of failed tests (scripts/test.sh --digest; for a check failed on purpose).
#   InTheRun  a check made during the run (the exchange, on the shared-memory link)
#   AtExit    the check of exit() (a flood, whose run checks how long exit() takes): it comes after
#             the run's end, from vchsim's last exit handler
#   MediaHostCrashesAtStart, MediaHostKilledAfterTheExchange, EngineCrashesAfterTheExchange
#             a media host or an engine ended by a signal the scenario did not send (SIGABRT at the
#             media host's first start, SIGKILL after the exchange, SIGABRT to the engine after
#             it), which the chain survives by a restart: the ends of the processes and the restart
#             spent fail the run, each saying which process ended how; the explanation that
#             follows counts the media hosts as the run's end check lists them
#   MediaHostCrashesBeforeItsLog
#             the same for a first media host that ends by SIGABRT before it has a log (a script
#             started as the media host, which runs the real one in its own place from then on):
#             the explanation counts it with the others, and says how many had a log
#
#   chain-failure_test.sh CASE CMAKE CTEST RUN_CHAIN_OPTION... (the built files, as the Chain tests
#   pass them)
set -euo pipefail
case=$1 cmake=$2 ctest=$3
shift 3
chain_options=("$@")
repo=$(cd "$(dirname "$0")/../../.." && pwd)
# What the failed check's line holds besides its name; the further checks that must fail with it
# (name and detail, a pair each).
detail="failed on purpose" also=() digest=1
restart="the plug-in spent 0 restart(s), as the scenario expects"
planted() {
  run=(--engine standin --link "$1" --entry plain --via link --seed 34 ${2:+--fault "$2"})
  check_name="every $3 ended by itself with exit code 0, or by a kill of the scenario"
  detail=$4
  also=("$restart" "1 \"Restarting the local side\" record(s)")
  digest=0
}
case $case in
  InTheRun)
    run=(--engine standin --link shm --entry plain --via link --seed 31)
    check_name="the exchange crossed the whole chain both ways"
    ;;
  AtExit)
    run=(--engine standin --link tcp --entry ex --via file --flood 100 --seed 32)
    check_name="exit() returned within"
    ;;
  MediaHostCrashesAtStart) planted shm mediahost-crash-at-start "media host" "killed by signal 6 (SIGABRT)" ;;
  MediaHostKilledAfterTheExchange) planted shm mediahost-kill-after "media host" "killed by signal 9 (SIGKILL)" ;;
  EngineCrashesAfterTheExchange) planted tcp engine-crash-after "engine" "SIGABRT" ;;
  MediaHostCrashesBeforeItsLog)
    planted shm "" "media host" "killed by signal 6 (SIGABRT)"
    real=""
    for ((i = 0; i < ${#chain_options[@]}; i++)); do
      [[ ${chain_options[i]} != --mediahost ]] || real=${chain_options[i + 1]}
    done
    [[ -n $real ]] || { echo "chain-failure_test: no --mediahost among the options" >&2; exit 2; }
    # Started by the plug-in as its media host; the real one keeps the path it was started with,
    # beside config.ini.
    crasher=mediahost
    ;;
  *) echo "chain-failure_test: unknown case $case" >&2; exit 2 ;;
esac
((digest == 0)) || run+=(--fail-check "$check_name")

work=$(mktemp -d "${TMPDIR:-/tmp}/chain-failure-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [[ -n ${crasher:-} ]]; then
  # It lives 0.3 s, long enough to be seen, on builtins alone: a child of its own would count as
  # the media host's engine.
  printf '#!/bin/bash\nif mkdir "%s" 2>/dev/null; then\n  end=$((${EPOCHREALTIME/./} + 300000))\n  while ((${EPOCHREALTIME/./} < end)); do :; done\n  kill -ABRT $$\nfi\nexec -a "$0" "%s" "$@"\n' \
    "$work/first-start" "$real" >"$work/$crasher"
  chmod +x "$work/$crasher"
  run+=(--mediahost "$work/$crasher")
fi
# run-chain.sh keeps the run folder of a failed run: in this test's folder.
mkdir "$work/tmp"

# Our own checks; what they read is shown indented, so that none of its lines passes for ours.
source "$repo/scripts/tests/checks.sh"
# Whether file $2 has a line that starts with the text $1 (and holds the text $3, when given).
has_line() {
  awk -v head="$1" -v also="${3:-}" 'index($0, head) == 1 && index($0, also) > 0 { found = 1 } END { exit !found }' "$2"
}
indented() {
  sed 's/^/    | /' "$1"
}

# --- run-chain.sh as a Chain test runs it.
rc=0
TMPDIR=$work/tmp bash "$repo/scripts/run-chain.sh" "${chain_options[@]}" "${run[@]}" </dev/null >"$work/output.txt" 2>&1 ||
  rc=$?
echo "run-chain.sh exited with $rc; its output:"
indented "$work/output.txt"
out=$work/output.txt
check "run-chain.sh exits with a non-zero code" "$((rc != 0))"
check "its output has the failed check's line" "$(holds has_line "CHECK FAIL $check_name" "$out" "$detail")"
for ((i = 0; i < ${#also[@]}; i += 2)); do
  check "its output has the failed check's line \"${also[i]}\"" "$(holds has_line "CHECK FAIL ${also[i]}" "$out" "${also[i + 1]}")"
done
check "its output has a \"RESULT: FAIL\" line" "$(holds has_line "RESULT: FAIL" "$out")"
check "its output has no \"RESULT: PASS\"" "$(lacks grep -q -F 'RESULT: PASS' "$out")"
check "its output ends the run with \"== whole chain: FAIL\"" "$(holds has_line "== whole chain: FAIL" "$out")"
check "its output never says \"== whole chain: PASS\"" "$(lacks grep -q -F '== whole chain: PASS' "$out")"
if ((digest == 0)); then
  # The end check's list, "media host ends: media host <pid>: <how>; ...", in the kept journal.
  journal=$(sed -n "s/^== vchsim's whole journal: //p" "$out")
  listed=$(sed -n 's/^\[ *[0-9.]*\] media host ends: //p' "$journal" 2>/dev/null | grep -o -E '(^|; )media host [0-9]+: ' |
    grep -c . || true)
  if ((listed == 1)); then started="== 1 media host was started ("; else started="== $listed media hosts were started ("; fi
  check "the explanation counts the $listed media host(s) the end check lists" "$(holds has_line "$started" "$out")"
fi

((digest)) || exit "$failed"

# --- The same run as a failed CTest test, and the digest of it.
project=$work/project
mkdir "$project"
{
  echo 'cmake_minimum_required(VERSION 3.16)'
  echo 'project(ChainFailure NONE)'
  echo 'enable_testing()'
  printf 'add_test(NAME Chain.FailOnPurpose.%s COMMAND bash [==[%s]==]' "$case" "$repo/scripts/run-chain.sh"
  printf ' [==[%s]==]' "${chain_options[@]}" "${run[@]}"
  echo ')'
  printf 'set_tests_properties(Chain.FailOnPurpose.%s PROPERTIES ENVIRONMENT [==[TMPDIR=%s]==])\n' "$case" "$work/tmp"
} >"$project/CMakeLists.txt"
"$cmake" -S "$project" -B "$project/build" >"$work/configure.txt" 2>&1 || { cat "$work/configure.txt"; exit 1; }
ctest_rc=0
"$ctest" --test-dir "$project/build" </dev/null >"$work/ctest.txt" 2>&1 || ctest_rc=$?
check "CTest counts the run as a failed test" "$((ctest_rc != 0))"
digest_rc=0
bash "$repo/scripts/test.sh" --digest "$project/build" >"$work/digest.txt" 2>&1 || digest_rc=$?
echo "test.sh --digest exited with $digest_rc; its output:"
indented "$work/digest.txt"
digest=$work/digest.txt
check "the digest names the failed test" "$(holds has_line "-- Chain.FailOnPurpose.$case" "$digest")"
check "the digest has the failed check's line" "$(holds has_line "CHECK FAIL $check_name" "$digest" "failed on purpose")"
check "the digest has the \"RESULT: FAIL\" line" "$(holds has_line "RESULT: FAIL" "$digest")"
check "the digest has no \"RESULT: PASS\"" "$(lacks grep -q -F 'RESULT: PASS' "$digest")"

exit "$failed"
