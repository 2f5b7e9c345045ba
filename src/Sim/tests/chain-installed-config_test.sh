#!/usr/bin/env bash
# scripts/run-chain.sh --installed judges the administrator's config.ini as it is, before it sets
# the run's own keys in its copy: a file the plug-in refuses fails the run with the reader's
# message, which names the administrator's file and its lines (counted from 0), whether the fault
# is in a key the run sets itself or in any other, and the kind of value the key takes in words.
# A misspelled key fails nothing but is named on a NOTE line, with the key meant. The build is
# installed into a folder of the test's own, whose config.ini (the example) is then changed as an
# administrator might:
#   RunKeyTwice          "PelVdiJsExe = /x" appended: the key given twice
#   RunKeyBadValue       the example's PelVdiTransportType line set to a link that does not exist
#   OtherKeyTwice        "OxWebSockPeerCheck = 0" appended: the key given twice
#   OtherKeyBadValue     the example's MaxLogsFiles line set to "many"
#   MisspelledKeys       the example's PelVdiTransportType line renamed PelVdiTransprtType, and
#                        "MaxLogsFile = 5" appended: the run passes, each named on a NOTE line
#
#   chain-installed-config_test.sh CASE CMAKE BUILD_DIR RUN_CHAIN_OPTION... (the built files, as the
#   Chain tests pass them)
set -euo pipefail
case=$1 cmake=$2 build_dir=$3
shift 3
chain_options=("$@")
repo=$(cd "$(dirname "$0")/../../.." && pwd)
source "$repo/scripts/tests/checks.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/chain-installed-config-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
installed=$work/installed
"$cmake" --install "$build_dir" --prefix "$installed" >"$work/install.txt" 2>&1 || { cat "$work/install.txt"; exit 1; }
config=$installed/config.ini

# The zero-based line of the key's item in config.ini, and the number of lines (where an appended
# line lands).
line_of() {
  local at
  at=$(grep -n -E "^$1[[:space:]]*=" "$config" | head -1 | cut -d: -f1)
  [[ -n $at ]] || { echo "chain-installed-config_test: the example sets no $1" >&2; exit 1; }
  echo $((at - 1))
}
appended_at=$(wc -l <"$config")
set_line() {  # key, new value: on the key's own line
  sed -i -E "s|^$1[[:space:]]*=.*$|$1 = $2|" "$config"
}
case $case in
  RunKeyTwice)
    want="Duplicate item PelVdiJsExe at $appended_at (first at $(line_of PelVdiJsExe)); data: PelVdiJsExe = /x"
    echo "PelVdiJsExe = /x" >>"$config"
    ;;
  RunKeyBadValue)
    want="key 'PelVdiTransportType' at $(line_of PelVdiTransportType): Can't cast 'text' -> 'one of SharedMemory, Tcp (case-sensitive)', value 'Carrier': bad string for enum"
    set_line PelVdiTransportType Carrier
    ;;
  OtherKeyTwice)
    want="Duplicate item OxWebSockPeerCheck at $appended_at (first at $(line_of OxWebSockPeerCheck)); data: OxWebSockPeerCheck = 0"
    echo "OxWebSockPeerCheck = 0" >>"$config"
    ;;
  OtherKeyBadValue)
    want="key 'MaxLogsFiles' at $(line_of MaxLogsFiles): Can't cast 'text' -> 'a whole number from -2147483648 to 2147483647', value 'many': "
    set_line MaxLogsFiles many
    ;;
  MisspelledKeys)
    misspelled_at=$(line_of PelVdiTransportType)
    sed -i -E "s|^PelVdiTransportType([[:space:]]*=)|PelVdiTransprtType\1|" "$config"
    echo "MaxLogsFile = 5" >>"$config"
    ;;
  *) echo "chain-installed-config_test: unknown case $case" >&2; exit 2 ;;
esac
# The reader's message names the file as given, after "Config file '" (a key's fault: "', key ...").
want_file="Config file '$config'"

rc=0
TMPDIR=$work/tmp bash "$repo/scripts/run-chain.sh" "${chain_options[@]}" --installed "$installed" --engine standin \
  --link shm --entry ex --via link --seed 8 </dev/null >"$work/output.txt" 2>&1 || rc=$?
echo "run-chain.sh exited with $rc; its output:"
sed 's/^/    | /' "$work/output.txt"
out=$work/output.txt
if [[ $case == MisspelledKeys ]]; then
  unknown="no setting of the plug-in or mediahost has this key, so it has no effect; the nearest key they have is"
  check "run-chain.sh passes" "$((rc == 0))"
  check "config.ini loads as the plug-in reads it" \
    "$(holds grep -q -F "CHECK ok   installed: config.ini loads as the plug-in reads it" "$out")"
  check "a NOTE names PelVdiTransprtType, its line and PelVdiTransportType" "$(holds grep -q -x -F \
    "NOTE       $want_file, key 'PelVdiTransprtType' at $misspelled_at: $unknown 'PelVdiTransportType'" "$out")"
  check "a NOTE names MaxLogsFile, its line and MaxLogsFiles" "$(holds grep -q -x -F \
    "NOTE       $want_file, key 'MaxLogsFile' at $appended_at: $unknown 'MaxLogsFiles'" "$out")"
  check "no other NOTE" "$(holds test "$(grep -c '^NOTE ' "$out")" -eq 2)"
  exit "$failed"
fi
failed_line=$(grep -F "CHECK FAIL installed: config.ini loads as the plug-in reads it: " "$out" || true)
check "run-chain.sh fails" "$((rc != 0))"
check "the failed check says that config.ini does not load as the plug-in reads it" "$(holds test -n "$failed_line")"
check "it names the administrator's file" "$(holds grep -q -F "$want_file" <<<"$failed_line")"
check "it gives the reader's reason with the administrator's lines: $want" "$(holds grep -q -F "$want" <<<"$failed_line")"
check "the chain never ran" "$(lacks grep -q -E 'RESULT: |CHECK ok   the exchange' "$out")"
check "its output ends the run with \"== whole chain: FAIL\"" "$(holds grep -q -F '== whole chain: FAIL' "$out")"
exit "$failed"
