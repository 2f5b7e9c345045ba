#!/usr/bin/env bash
# vchsim --check-config as an administrator types it, on a config.ini in a folder of the test's own:
#   RelativePath      the file named relative to the current folder (from its own folder and from
#                     a sibling) loads, its keys' lines on standard output; a message names the file
#                     by its whole path
#   BadEnumValue      "PelVdiTransportType = tcp" is refused with the allowed names, no C++ type name
#   BadNumberValue    "MaxLogsFiles = 5 files" is refused with the kind of value in words
#   MisspelledKeys    "PelVdiTransprtType = Tcp" and "MaxLogsFile = 5": the file loads (exit 0), a
#                     notice per key on standard error with the key meant; "Foo" with none
#   ExampleKeys       the shipped example loads without a notice: every key it sets is known
#   Unreadable        a file the user may not read (mode 000): refused with the system's reason
#
#   check-config_test.sh CASE VCHSIM
set -euo pipefail
case=$1 vchsim=$2
repo=$(cd "$(dirname "$0")/../../.." && pwd)
source "$repo/scripts/tests/checks.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/check-config-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/cfg" "$work/other" "$work/tmp"
config=$work/cfg/config.ini
printf '// the link\nPelVdiTransportType = Tcp\nMaxLogsFiles = 5\n' >"$config"

out=$work/out.txt err=$work/err.txt
prefix=()  # a command that runs vchsim
# vchsim --check-config ARGS... from the folder $from: its exit code in $rc.
run_check() {
  local from=$1
  shift
  rc=0
  (cd "$from" && env LC_ALL=C TMPDIR="$work/tmp" "${prefix[@]}" "$vchsim" --check-config "$@") </dev/null >"$out" \
    2>"$err" || rc=$?
  echo "exit $rc; standard output:"
  sed 's/^/    | /' "$out"
  echo "standard error:"
  sed 's/^/    | /' "$err"
}
# Standard error is exactly the one line $1.
err_is() {
  [[ $(cat "$err") == "$1" ]]
}
context="Config file '$config', key"
unknown="no setting of the plug-in or mediahost has this key, so it has no effect"

case $case in
  RelativePath)
    run_check "$work/cfg" config.ini PelVdiTransportType MaxLogsFiles
    check "from the file's folder: exit 0" "$((rc == 0))"
    check "its keys' lines" "$(holds test "$(cat "$out")" == "$(printf 'PelVdiTransportType\t1\tTcp\nMaxLogsFiles\t2\t5')")"
    run_check "$work/other" ../cfg/config.ini MaxLogsFiles
    check "from a sibling folder: exit 0" "$((rc == 0))"
    check "its key's line" "$(holds test "$(cat "$out")" == "$(printf 'MaxLogsFiles\t2\t5')")"
    sed -i 's/^MaxLogsFiles = 5/MaxLogsFiles = x/' "$config"
    run_check "$work/cfg" ./config.ini
    check "a refusal names the file by its whole path" "$((rc == 3))"
    check "... from the current folder" "$(holds grep -q -F "Config file '$work/cfg/./config.ini', key 'MaxLogsFiles' at 2: " "$err")"
    ;;
  BadEnumValue)
    sed -i 's/= Tcp/= tcp/' "$config"
    run_check "$work" "$config"
    check "refused: exit 3" "$((rc == 3))"
    check "the allowed names, the value and the reason" "$(holds err_is \
      "$context 'PelVdiTransportType' at 1: Can't cast 'text' -> 'one of SharedMemory, Tcp (case-sensitive)', value 'tcp': bad string for enum")"
    check "no C++ type name" "$(lacks grep -q -E 'N9PelionVdi|NSt7__cxx11|basic_string|ClientTransportType' "$err")"
    ;;
  BadNumberValue)
    sed -i 's/^MaxLogsFiles = 5/MaxLogsFiles = 5 files/' "$config"
    run_check "$work" "$config"
    check "refused: exit 3" "$((rc == 3))"
    check "the kind of value in words, the value and the reason" "$(holds err_is \
      "$context 'MaxLogsFiles' at 2: Can't cast 'text' -> 'a whole number from -2147483648 to 2147483647', value '5 files': bad lexical cast: source type value could not be interpreted as target")"
    ;;
  MisspelledKeys)
    printf 'PelVdiTransprtType = Tcp\nMaxLogsFile = 5\nFoo = 1\n' >>"$config"
    run_check "$work" "$config" PelVdiTransportType
    check "the file loads: exit 0" "$((rc == 0))"
    check "the keys' lines still on standard output" "$(holds test "$(cat "$out")" == "$(printf 'PelVdiTransportType\t1\tTcp')")"
    check "a notice per unknown key, in file order, with the key meant where one is close" "$(holds err_is \
      "$context 'PelVdiTransprtType' at 3: $unknown; the nearest key they have is 'PelVdiTransportType'
$context 'MaxLogsFile' at 4: $unknown; the nearest key they have is 'MaxLogsFiles'
$context 'Foo' at 5: $unknown")"
    ;;
  ExampleKeys)
    cp "$repo/deploy/config.ini" "$config"
    run_check "$work" "$config"
    check "the example loads: exit 0" "$((rc == 0))"
    check "without a notice" "$(holds test ! -s "$err")"
    ;;
  Unreadable)
    chmod 000 "$config"
    # root reads any file: the check runs without its power over file modes.
    (($(id -u) != 0)) || prefix=(setpriv --bounding-set -dac_override,-dac_read_search)
    run_check "$work" "$config"
    check "refused: exit 3" "$((rc == 3))"
    check "the specified text with the system's reason" "$(holds err_is "$config - can\`t open: Permission denied")"
    ;;
  *) echo "check-config_test: unknown case $case" >&2; exit 2 ;;
esac
exit "$failed"
