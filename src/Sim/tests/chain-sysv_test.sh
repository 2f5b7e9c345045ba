#!/usr/bin/env bash
# The chain's check of System V segments judges what the chain made, and only that: the system
# keeps every program's objects, and a key of the run's key files may be another program's object's
# key as well. Another program (sysvstranger) keeps objects under the keys of the key files in the
# run's temporary folder through the whole run, made as each key file comes:
#   IdleLock   a lock nobody holds under each segment key file's key
#   HeldLock   a lock its holder has taken (value 0) under each segment key file's key
#   Segment    a segment under each lock key file's key
# The run passes, and each of those objects is as it was after it. A key of the run's under which
# an object of the kind was there already (a third program's) stands for one of the other program's.
#
#   chain-sysv_test.sh CASE SYSVSTRANGER RUN_CHAIN_OPTION... (the built files, as the Chain tests pass them)
set -euo pipefail
case=$1
stranger=$2
shift 2
chain_options=("$@")
repo=$(cd "$(dirname "$0")/../../.." && pwd)
source "$repo/scripts/tests/checks.sh"

case $case in
  IdleLock) kinds=lock ;;
  HeldLock) kinds=held ;;
  Segment) kinds=segment ;;
  *) echo "chain-sysv_test: unknown case $case" >&2; exit 2 ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/chain-sysv-test.XXXXXX")
mkdir "$work/tmp"
mkfifo "$work/stranger.in"
out=$work/stranger.out
pid=""
# Its input ends: it removes its objects and ends (also when this script is killed: then its input
# ends with it).
cleanup() {
  exec 3>&- 2>/dev/null || true
  local i
  for ((i = 0; i < 300; i++)); do
    [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The first line of its output that matches, within 30 s; fails without one.
await() {
  local i
  for ((i = 0; i < 300; i++)); do
    if grep -q -E "$1" "$out" 2>/dev/null; then
      grep -E "$1" "$out" | head -1
      return 0
    fi
    sleep 0.1
  done
  echo "chain-sysv_test: sysvstranger did not say /$1/; its output:" >&2
  cat "$out" >&2 || true
  return 1
}

# Apart from this script's processes (setsid -f: its parent ends at once), so that a kill of the
# test's processes leaves it to remove its objects.
setsid -f "$stranger" "$kinds" <"$work/stranger.in" >"$out" 2>&1 &
exec 3>"$work/stranger.in"
ready=$(await '^ready [0-9]+$')
pid=${ready#ready }
echo "watch $work/tmp" >&3
await '^watching ' >/dev/null

rc=0
TMPDIR=$work/tmp bash "$repo/scripts/run-chain.sh" "${chain_options[@]}" --engine standin --link shm --entry plain \
  --via link --seed 34 </dev/null >"$work/output.txt" 2>&1 || rc=$?
echo report >&3
summary=$(await '^report made ')
echo "run-chain.sh exited with $rc; its output:"
sed 's/^/    | /' "$work/output.txt"
echo "the other program's objects:"
grep -E '^(made|object|taken) ' "$out" | sed 's/^/    | /' || true
echo "    | $summary"

made=$(sed -E 's/^report made ([0-9]+) kept ([0-9]+) .*/\1/' <<<"$summary")
kept=$(sed -E 's/^report made ([0-9]+) kept ([0-9]+) .*/\2/' <<<"$summary")
kind_made=$(sed -E "s/.* $kinds ([0-9]+).*/\\1/" <<<"$summary")
# A key of the run's that an object of the kind had already (a third program's) meets the
# condition under test as well as one of the other program's.
kind_taken=$(sed -E "s/.* taken-$kinds ([0-9]+).*/\\1/" <<<"$summary")
[[ $kind_taken =~ ^[0-9]+$ ]] || kind_taken=0
((kind_made > 0 || kind_taken == 0)) || echo "under $kind_taken of the run's keys an object of the kind was there already"
check "the run passes beside another program's objects under its keys" "$((rc == 0))"
check "its check of the segments passed" \
  "$(holds grep -q -F 'CHECK ok   no shared-memory segment of ours is left' "$work/output.txt")"
check "the other program made objects under the run's keys, or found them taken" "$((kind_made + kind_taken > 0))"
check "every one of them is as it was after the run ($kept of $made)" "$((made == kept))"
exit "$failed"
