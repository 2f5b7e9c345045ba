#!/usr/bin/env bash
# The chain's check of /dev/shm judges what the chain made, and only that: /dev/shm is shared with
# every program of the machine.
#   Strangers     another program keeps making and removing files in /dev/shm through the whole
#                 run, some left at its end: the run passes and its journal names them as another
#                 program's
#   OwnLeftover   the chain's engine (the stand-in, OX_ENGINE_DEVSHM) makes a file in /dev/shm,
#                 holds it while it runs and leaves it behind: the run fails on that check, naming
#                 the file
#   OwnClosedLeftover
#                 the chain's engine makes a file in /dev/shm, closes it at once and leaves it
#                 behind (a script that the media host starts as its engine, which then runs the
#                 stand-in in its own place): no process ever holds it, and the run fails all the
#                 same, naming the file and the engine that made it. Where the client may not learn
#                 who makes the entries of /dev/shm (its journal says so), the test is skipped (77).
#
#   chain-devshm_test.sh CASE RUN_CHAIN_OPTION... (the built files, as the Chain tests pass them)
set -euo pipefail
case=$1
shift
chain_options=("$@")
repo=$(cd "$(dirname "$0")/../../.." && pwd)
source "$repo/scripts/tests/checks.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/chain-devshm-test.XXXXXX")
# Every file this test makes in /dev/shm starts with this.
mark=ox-chain-devshm-test.$$.
writer=""
cleanup() {
  [[ -z $writer ]] || kill "$writer" 2>/dev/null || true
  [[ -z $writer ]] || wait "$writer" 2>/dev/null || true
  rm -f /dev/shm/"$mark"*
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/tmp"

run=(--engine standin --link shm --entry plain --via link --seed 33 --verbose)
case $case in
  Strangers)
    # A file every 20 ms, each removed 0.2 s later, the last ones left in place: some are new when
    # the run begins its end checks, some stay after it.
    (
      exec </dev/null >/dev/null 2>&1
      n=0
      while :; do
        echo "x" >"/dev/shm/${mark}stranger.$n"
        ((n < 10)) || rm -f "/dev/shm/${mark}stranger.$((n - 10))"
        n=$((n + 1))
        sleep 0.02
      done
    ) &
    writer=$!
    rc=0
    TMPDIR=$work/tmp bash "$repo/scripts/run-chain.sh" "${chain_options[@]}" "${run[@]}" </dev/null \
      >"$work/output.txt" 2>&1 || rc=$?
    kill "$writer" 2>/dev/null || true
    wait "$writer" 2>/dev/null || true
    writer=""
    echo "run-chain.sh exited with $rc; its output:"
    sed 's/^/    | /' "$work/output.txt"
    out=$work/output.txt
    check "the run passes while another program writes into /dev/shm" "$((rc == 0))"
    check "its check of /dev/shm passed" \
      "$(holds grep -q -E '^\[ *[0-9.]+\] CHECK ok   no entry the chain made is left in /dev/shm' "$out")"
    check "its journal names another program's entries without failing" \
      "$(holds grep -q -E "^\[ *[0-9.]+\] /dev/shm: [0-9]+ new entries .*another program's .*/dev/shm/${mark//./\\.}stranger\." "$out")"
    ;;
  OwnLeftover)
    name=${mark}engine
    rc=0
    OX_ENGINE_DEVSHM=$name TMPDIR=$work/tmp bash "$repo/scripts/run-chain.sh" "${chain_options[@]}" "${run[@]}" \
      </dev/null >"$work/output.txt" 2>&1 || rc=$?
    echo "run-chain.sh exited with $rc; its output:"
    sed 's/^/    | /' "$work/output.txt"
    out=$work/output.txt
    check "the run fails" "$((rc != 0))"
    check "the failed check names the engine's file" \
      "$(holds grep -q -F "CHECK FAIL no entry the chain made is left in /dev/shm unheld: /dev/shm/$name" "$out")"
    check "the exchange itself crossed" \
      "$(holds grep -q -F "CHECK ok   the exchange crossed the whole chain both ways" "$out")"
    ;;
  OwnClosedLeftover)
    name=${mark}closed
    # The stand-in the Chain tests pass (the last --standin wins), run in place of the script.
    standin=""
    for ((i = 0; i < ${#chain_options[@]}; i++)); do
      [[ ${chain_options[i]} != --standin ]] || standin=${chain_options[i + 1]}
    done
    [[ -n $standin ]] || { echo "chain-devshm_test: no --standin among the options" >&2; exit 2; }
    printf '#!/bin/sh\n: >"/dev/shm/%s"\nexec "%s" "$@"\n' "$name" "$standin" >"$work/engine"
    chmod +x "$work/engine"
    rc=0
    TMPDIR=$work/tmp bash "$repo/scripts/run-chain.sh" "${chain_options[@]}" --standin "$work/engine" "${run[@]}" \
      </dev/null >"$work/output.txt" 2>&1 || rc=$?
    echo "run-chain.sh exited with $rc; its output:"
    sed 's/^/    | /' "$work/output.txt"
    out=$work/output.txt
    if grep -q -F '/dev/shm: the makers of new entries are not known here' "$out"; then
      echo "skipped: this client may not learn who makes the entries of /dev/shm (see its line above)"
      exit 77
    fi
    check "the run fails" "$((rc != 0))"
    check "the failed check names the file and the engine that made it" \
      "$(holds grep -q -E "CHECK FAIL no entry the chain made is left in /dev/shm unheld: /dev/shm/${name//./\\.} \(made by process [0-9]+, engine " "$out")"
    check "the exchange itself crossed" \
      "$(holds grep -q -F "CHECK ok   the exchange crossed the whole chain both ways" "$out")"
    ;;
  *) echo "chain-devshm_test: unknown case $case" >&2; exit 2 ;;
esac
exit "$failed"
