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
#   Should this script be killed, a watcher does the same once it is gone, however it was killed:
#   CTest (3.25) kills, at a test's time-out, this script and every process it finds below it with
#   SIGKILL, whatever their sessions; another runner may kill this script alone, or its process
#   group. The watcher is therefore neither in this script's group nor below it (a session of its
#   own, whose parent has ended), and it learns of this script's end from a pipe whose write end
#   only this script holds: the pipe ends with the last holder, which no signal can keep from it.
# - With OX_TEST_CASE_TIMEOUT=SECONDS (a whole program's run: its CTest time-out bounds all of its
#   tests together), each test is bounded on its own: a test still running that long after its
#   "[ RUN      ]" line ends the program there, with a line that names it as timed out. The
#   program's output (standard error joined to standard output) then reaches this script's
#   standard output through a copy that is looked at once a second.
#
# The exit code is the program's, 1 for a premature end with 0 or a test that timed out; a program
# a signal ended ends this script by the same signal.
set -u
if (($# == 0)); then
  echo "usage: run-test-program.sh PROGRAM [ARG...]" >&2
  exit 2
fi
case_bound=${OX_TEST_CASE_TIMEOUT:-0}
if [[ ! $case_bound =~ ^[0-9]+$ ]]; then
  echo "run-test-program: OX_TEST_CASE_TIMEOUT must be a number of seconds, not '$case_bound'" >&2
  exit 2
fi

# Ends the program's process group and every group named in the folder, removes every folder named
# there, then the folder itself.
clean_up() {
  local group=$1 entry
  [[ -z $group ]] || kill -KILL -- "-$group" 2>/dev/null
  for entry in "$at_end"/group.*; do
    [[ -e $entry ]] && kill -KILL -- "-${entry##*.}" 2>/dev/null
  done
  for entry in "$at_end"/folder.*; do
    [[ -L $entry ]] && rm -rf -- "$(readlink "$entry")"
  done
  rm -rf -- "$at_end"
}

# The watcher, started before anything of the run exists, so that it is there however soon this
# script is killed. It reads the pipe of which this script keeps the write end ($alive): first the
# folder's name, then nothing until no process holds that end any more, the end of this script
# (every process this script starts for long closes it: {alive}>&-); it learns the program's pid
# from a file written right after the program's start. `setsid --fork` gives it a session of its
# own, and the process substitution that started it is waited for: once that has ended, the watcher
# is no longer below this script.
exec {alive}> >(exec setsid --fork bash -c "$(declare -f clean_up)"'
  trap "" INT TERM HUP
  read -r at_end && [[ $at_end == /* ]] || exit 0
  while read -r _; do :; done
  clean_up "$(cat "$at_end/program" 2>/dev/null)"' watcher >/dev/null 2>&1)
wait "$!" 2>/dev/null
at_end=$(mktemp -d "${TMPDIR:-/tmp}/ox-test-at-end.XXXXXX") || exit 1
# A watcher that failed to start is no reason to end here (by SIGPIPE).
(trap '' PIPE; echo "$at_end" >&"$alive") 2>/dev/null
premature=$at_end/premature-exit

copier=""
if ((case_bound > 0)); then
  # The copy of the output, through a FIFO (which the program opens once the copier reads it).
  output=$at_end/output
  mkfifo "$at_end/output.fifo"
  tee "$output" <"$at_end/output.fifo" {alive}>&- &
  copier=$!
fi
self=$$
# A session of its own (setsid does not fork here: a command of a script is no group leader), so
# that its pid names its group.
if ((case_bound > 0)); then
  OX_TEST_AT_END=$at_end TEST_PREMATURE_EXIT_FILE=$premature setsid "$@" >"$at_end/output.fifo" 2>&1 {alive}>&- &
else
  OX_TEST_AT_END=$at_end TEST_PREMATURE_EXIT_FILE=$premature setsid "$@" {alive}>&- &
fi
program=$!
echo "$program" >"$at_end/program"
timed_out=$at_end/timed-out
if ((case_bound > 0)); then
  # Once a second: the last of GoogleTest's lines that begin or end a test, and how many have come
  # (a test run again by --gtest_repeat is a new one). A test begun and not ended for case_bound
  # seconds is named in $timed_out, and the program's group is ended.
  (
    exec </dev/null >/dev/null 2>&1 {alive}>&-
    trap '' INT TERM HUP
    seen=-1 since=$SECONDS
    while kill -0 "$program" && kill -0 "$self"; do
      sleep 1
      status=$(awk '{ head = substr($0, 1, 13) }
        head == "[ RUN      ] " || head == "[       OK ] " || head == "[  FAILED  ] " || head == "[  SKIPPED ] " { n++; last = $0 }
        END { print n + 0 " " last }' "$output")
      count=${status%% *} last=${status#* }
      if [[ $last != "[ RUN      ] "* ]]; then
        seen=-1
      elif ((count != seen)); then
        seen=$count since=$SECONDS
      elif ((SECONDS - since >= case_bound)); then
        echo "${last#"[ RUN      ] "}" >"$timed_out"
        kill -KILL -- "-$program"
        break
      fi
    done
  ) &
  case_watch=$!
  disown "$case_watch"
fi
# Interrupted (a terminal's Ctrl-C no longer reaches the program's session): the program goes too.
trap 'kill -KILL -- "-$program" 2>/dev/null' INT TERM HUP
rc=0
wait "$program" 2>/dev/null || rc=$?
# A trapped signal ends the wait early: the program's end is still to come.
while kill -0 "$program" 2>/dev/null; do
  wait "$program" 2>/dev/null || rc=$?
done
trap - INT TERM HUP

hung=""
if ((case_bound > 0)); then
  kill -KILL "$case_watch" 2>/dev/null
  [[ ! -s $timed_out ]] || hung=$(cat "$timed_out")
fi
left=$(pgrep -g "$program" 2>/dev/null | tr '\n' ' ')
ended_early=0
[[ ! -e $premature ]] || ended_early=1
clean_up "$program"
# The watcher finds nothing left to do once this script has ended.
exec {alive}>&-
if [[ -n $copier ]]; then
  # The rest of the output, before this script's own lines: the program's group has gone, and
  # whatever else still holds the FIFO is given a few seconds.
  for ((i = 0; i < 50; i++)); do
    kill -0 "$copier" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$copier" 2>/dev/null
  wait "$copier" 2>/dev/null
fi
if [[ -n $left ]]; then
  echo "run-test-program: ${1##*/} left processes running in its group, ended now: $left"
fi
early=0
if [[ -n $hung ]]; then
  echo "run-test-program: ${1##*/}: the test $hung timed out: it ran for more than ${case_bound} s, the bound of" \
    "each test (OX_TEST_CASE_TIMEOUT); the program was ended there, so the tests after it did not run"
  rc=1
elif ((ended_early && rc == 0)); then
  early=1
  echo "run-test-program: ${1##*/} ended with exit code 0 before its tests had all run: a test ended the" \
    "program part way (exit() or _exit() inside a test, or in what it called), so the tests after it never ran"
  rc=1
fi
# A program a signal ended: this script ends by the same signal, so that CTest says which.
if [[ -z $hung ]] && ((!early && rc > 128 && rc < 128 + 65)); then
  trap - "$((rc - 128))" 2>/dev/null
  ulimit -c 0
  kill -s "$((rc - 128))" "$$"
fi
exit "$rc"
