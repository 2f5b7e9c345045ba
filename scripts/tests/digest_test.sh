#!/usr/bin/env bash
# The digest of failed tests (scripts/test.sh --digest) of a run where more tests failed than it
# explains: each explained one with its failure line, and the rest named, with how many there were.
#   digest_test.sh CMAKE CTEST
set -euo pipefail
cmake=$1 ctest=$2
repo=$(cd "$(dirname "$0")/../.." && pwd)
source "$repo/scripts/tests/checks.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/digest-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Eleven failed tests, which CTest lists by number, and one that passes.
project=$work/project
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
ctest_rc=0
"$ctest" --test-dir "$project/build" </dev/null >"$work/ctest.txt" 2>&1 || ctest_rc=$?
check "CTest fails the run" "$((ctest_rc != 0))"
digest_rc=0
bash "$repo/scripts/test.sh" --digest "$project/build" >"$work/digest.txt" 2>&1 || digest_rc=$?
echo "test.sh --digest exited with $digest_rc; its output:"
sed 's/^/    | /' "$work/digest.txt"
digest=$work/digest.txt
check "the digest itself succeeds" "$((digest_rc == 0))"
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
exit "$failed"
