#!/usr/bin/env bash
# How CTest runs a test program (its CROSSCOMPILING_EMULATOR, set by ox_module_tests):
#
#   run-test-program.sh PROGRAM [ARG...]
#
# - A program that ends before its tests have all run fails, whatever its exit code (an exit(0)
#   inside a test, say): the program makes GoogleTest's premature-exit file (TEST_PREMATURE_EXIT_FILE)
#   when its tests start and removes it once they have all run (src/TestSupport/TestMain.cpp); found
#   after its end, the program stopped part way.
# - The program runs as a process group of its own; what it started there and left running is
#   ended with it.
# - What the program would leave behind if it were killed (its scratch folder, folders outside it,
#   process groups of its own such as a browser's), it names in the folder OX_TEST_AT_END
#   (src/TestSupport/AtEnd.h): whatever is still named there when it has ended is ended and removed.
#   Should this script be killed (CTest kills it with SIGKILL at the test's time-out), a watcher it
#   started does the same once it is gone.
#
# The exit code is the program's, 1 for a premature end with 0; a program a signal ended ends this
# script by the same signal.
set -u
if (($# == 0)); then
  echo "usage: run-test-program.sh PROGRAM [ARG...]" >&2
  exit 2
fi
at_end=$(mktemp -d "${TMPDIR:-/tmp}/ox-test-at-end.XXXXXX") || exit 1
premature=$at_end/premature-exit

# Ends the program's process group and every group named in the folder, removes every folder named
# there, then the folder itself.
clean_up() {
  local group=$1 entry
  kill -KILL -- "-$group" 2>/dev/null
  for entry in "$at_end"/group.*; do
    [[ -e $entry ]] && kill -KILL -- "-${entry##*.}" 2>/dev/null
  done
  for entry in "$at_end"/folder.*; do
    [[ -L $entry ]] && rm -rf -- "$(readlink "$entry")"
  done
  rm -rf -- "$at_end"
}

# A session of its own (setsid does not fork here: a command of a script is no group leader), so
# that its pid names its group.
OX_TEST_AT_END=$at_end TEST_PREMATURE_EXIT_FILE=$premature setsid "$@" &
program=$!
self=$$
(
  exec </dev/null >/dev/null 2>&1
  trap '' INT TERM HUP
  while kill -0 "$self" 2>/dev/null; do
    sleep 0.5
  done
  clean_up "$program"
) &
watcher=$!
# Its end (killed below) is no news.
disown "$watcher"
# Interrupted (a terminal's Ctrl-C no longer reaches the program's session): the program goes too.
trap 'kill -KILL -- "-$program" 2>/dev/null' INT TERM HUP
rc=0
wait "$program" || rc=$?
# A trapped signal ends the wait early: the program's end is still to come.
while kill -0 "$program" 2>/dev/null; do
  wait "$program" || rc=$?
done
trap - INT TERM HUP

left=$(pgrep -g "$program" 2>/dev/null | tr '\n' ' ')
if [[ -n $left ]]; then
  echo "run-test-program: ${1##*/} left processes running in its group, ended now: $left"
fi
early=0
if [[ -e $premature ]] && ((rc == 0)); then
  early=1
  echo "run-test-program: ${1##*/} ended with exit code 0 before its tests had all run: a test ended the" \
    "program part way (exit() or _exit() inside a test, or in what it called), so the tests after it never ran"
  rc=1
fi
clean_up "$program"
kill -KILL "$watcher" 2>/dev/null
# A program a signal ended: this script ends by the same signal, so that CTest says which.
if ((!early && rc > 128 && rc < 128 + 65)); then
  trap - "$((rc - 128))" 2>/dev/null
  ulimit -c 0
  kill -s "$((rc - 128))" "$$"
fi
exit "$rc"
