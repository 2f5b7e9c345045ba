#!/usr/bin/env bash
# `cmake --install` of a build as an administrator uses it: installs, edits config.ini, upgrades a
# folder in use. Each case works in a temporary folder of its own.
#   KeepsEditedConfig     a re-install keeps an edited config.ini (its lines and its mode) and puts
#                         the example back as config.ini.example
#   WhileMediaHostStarts  an install over a folder from which mediahost is being started again and
#                         again succeeds, every start finds a whole program, and the programs end
#                         stripped, with 0644 debug files that their debug links resolve to
#   Umask077              under umask 077 the folder (and one made above it) and mediahost are
#                         0755, the libraries, the debug files, config.ini and its example 0644
#   Deliverables          <build>/deliverables holds copies of the built shim, plug-in (with its
#                         link) and mediahost side by side
#
#   cmake-install_test.sh CASE CMAKE BUILD_DIR [SHIM PLUGIN MEDIAHOST (the built files, Deliverables)]
set -euo pipefail
case=$1 cmake=$2 build_dir=$3
shift 3
repo=$(cd "$(dirname "$0")/../.." && pwd)
example=$repo/deploy/config.ini
work=$(mktemp -d "${TMPDIR:-/tmp}/cmake-install-test.XXXXXX")
starters=()
cleanup() {
  touch "$work/stop"
  local pid
  for pid in "${starters[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

source "$repo/scripts/tests/checks.sh"

installs=0
install_log="" installed=0
# Installs the build into $1 under the umask $2 (default 022): $installed is 1 when it succeeded,
# its output is in $install_log.
install_into() {
  install_log=$work/install-$((++installs)).txt
  installed=0
  (umask "${2:-022}" && exec "$cmake" --install "$build_dir" --prefix "$1") >"$install_log" 2>&1 && installed=1
  return 0
}

programs=(libvchbridge.ld.so libvchbridge.so.1 mediahost)
# A function of each program with a line in its debug information.
declare -A probe=([libvchbridge.ld.so]=VirtualChannelEntry [libvchbridge.so.1]=VirtualChannelEntry [mediahost]=main)

# The installed program is stripped, names <name>.debug (0644) in its debug link, and addr2line
# finds the source line of a function through that link (a debug file whose checksum is not the
# one the link carries gives ??).
check_stripped() {
  local dir=$1 name=$2 sections link addr line
  sections=$(readelf -S -W "$dir/$name" | grep -o -E ' \.(symtab|debug_[a-z]+) ' | tr -d ' ' | tr '\n' ' ' || true)
  link=$(readelf --string-dump=.gnu_debuglink "$dir/$name" 2>/dev/null | sed -n 's/^ *\[ *0\] *//p')
  check "$name: stripped, naming $name.debug" "$([[ -z $sections && $link == "$name.debug" ]] && echo 1 || echo 0)" \
    "sections '$sections', debug link '$link'"
  check "$name.debug: 0644" "$([[ $(stat -c %a "$dir/$name.debug" 2>/dev/null) == 644 ]] && echo 1 || echo 0)" \
    "$(stat -c %a "$dir/$name.debug" 2>&1)"
  addr=$(nm --defined-only "$dir/$name.debug" 2>/dev/null |
    awk -v s="${probe[$name]}" '$3 == s && $2 ~ /^[Tt]$/ && !n++ { print $1 }')
  line=""
  [[ -z $addr ]] || line=$(addr2line -e "$dir/$name" "0x$addr" 2>&1)
  check "$name: ${probe[$name]} resolves to a source line through the debug link" \
    "$([[ $line =~ ^[^?].*:[1-9][0-9]* ]] && echo 1 || echo 0)" "address '${addr}', addr2line '$line'"
}

check_no_stage() {
  check "no staging files left in the folder" "$(holds test ! -e "$1/.install-stage")"
}

case $case in
  KeepsEditedConfig)
    prefix=$work/vchbridge
    install_into "$prefix"
    check "first install" "$installed" "$(tail -5 "$install_log")"
    check "first install: says config.ini came from the example" \
      "$(holds grep -q -F 'config.ini installed from config.ini.example' "$install_log")" "$(cat "$install_log")"
    check "first install: config.ini and config.ini.example are the example" \
      "$( (cmp -s "$example" "$prefix/config.ini" && cmp -s "$example" "$prefix/config.ini.example") && echo 1 || echo 0)"
    # The administrator points the engine elsewhere and narrows the file's mode; someone also
    # scribbles in the example.
    edit='PelVdiJsExe = /usr/local/engine/launcher'
    echo "$edit" >>"$prefix/config.ini"
    chmod 0640 "$prefix/config.ini"
    cp "$prefix/config.ini" "$work/edited.ini"
    echo '// a note of mine' >>"$prefix/config.ini.example"
    install_into "$prefix" 077
    check "re-install (umask 077)" "$installed" "$(tail -5 "$install_log")"
    check "re-install: says config.ini is kept" \
      "$(holds grep -q -F 'config.ini kept (yours); the example is config.ini.example' "$install_log")" "$(cat "$install_log")"
    check "re-install: config.ini is the edited one, its line last" \
      "$( (cmp -s "$work/edited.ini" "$prefix/config.ini" && [[ $(tail -1 "$prefix/config.ini") == "$edit" ]]) && echo 1 || echo 0)" \
      "last line: $(tail -1 "$prefix/config.ini")"
    check "re-install: config.ini keeps its mode 0640" "$(holds test "$(stat -c %a "$prefix/config.ini")" = 640)" \
      "$(stat -c %a "$prefix/config.ini")"
    check "re-install: config.ini.example is the example again, 0644" \
      "$( (cmp -s "$example" "$prefix/config.ini.example" && [[ $(stat -c %a "$prefix/config.ini.example") == 644 ]]) && echo 1 || echo 0)"
    check_no_stage "$prefix"
    ;;

  WhileMediaHostStarts)
    prefix=$work/vchbridge
    install_into "$prefix"
    check "first install" "$installed" "$(tail -5 "$install_log")"
    ((failed == 0)) || exit 1
    # Starters of the installed mediahost, as the plug-in starts it: without a link argument it
    # says so and exits with 1 at once, so that a new start follows every few milliseconds and some
    # process is nearly always starting or running the installed file. Any other end of a start
    # (a file that is missing, busy or half-written) is recorded.
    mkdir -p "$work/home" "$work/tmp" "$work/sanitizer"
    sanitizer_log="log_path=$work/sanitizer/report:log_exe_name=1"
    export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share TMPDIR=$work/tmp \
      ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}$sanitizer_log" \
      UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}$sanitizer_log"
    starter() {
      local i=$1 rc
      while [[ ! -e $work/stop ]]; do
        rc=0
        (cd "$work/tmp" && exec "$prefix/mediahost") </dev/null >/dev/null 2>"$work/start-$i.err" || rc=$?
        if ((rc != 1)) || ! grep -q 'No link to the plug-in' "$work/start-$i.err"; then
          echo "exit code $rc: $(head -c 300 "$work/start-$i.err")" >>"$work/bad-starts.txt"
        fi
        printf . >>"$work/starts-$i"
      done
    }
    starts() {
      cat "$work"/starts-* 2>/dev/null | wc -c
    }
    for i in 1 2 3; do
      starter "$i" &
      starters+=($!)
    done
    for _ in $(seq 600); do
      (($(starts) >= 9)) && break
      sleep 0.1
    done
    before=$(starts)
    install_into "$prefix"
    check "re-install while mediahost starts" "$installed" "$(tail -5 "$install_log")"
    during=$(($(starts) - before))
    touch "$work/stop"
    for pid in "${starters[@]}"; do
      wait "$pid" || true
    done
    starters=()
    check "mediahost was started during the install" "$( ((before >= 9 && during > 0)) && echo 1 || echo 0)" \
      "$before starts before it, $during during it"
    check "every start found a whole mediahost" "$(holds test ! -s "$work/bad-starts.txt")" \
      "$(sort "$work/bad-starts.txt" 2>/dev/null | uniq -c | head -5)"
    for name in "${programs[@]}"; do
      check_stripped "$prefix" "$name"
    done
    check_no_stage "$prefix"
    reports=$(ls "$work/sanitizer")
    check "no sanitizer report of a start" "$(holds test -z "$reports")" "$(cat "$work"/sanitizer/* 2>/dev/null | head -20)"
    ;;

  Umask077)
    # The folder above the installed one does not exist either.
    prefix=$work/opt/vchbridge
    install_into "$prefix" 077
    check "install (umask 077)" "$installed" "$(tail -5 "$install_log")"
    declare -A want=([$work/opt]=755 [$prefix]=755 [$prefix/mediahost]=755 [$prefix/libvchbridge.ld.so]=644
      [$prefix/libvchbridge.so.1]=644 [$prefix/mediahost.debug]=644 [$prefix/libvchbridge.ld.so.debug]=644
      [$prefix/libvchbridge.so.1.debug]=644 [$prefix/config.ini]=644 [$prefix/config.ini.example]=644)
    wrong=""
    for f in "${!want[@]}"; do
      mode=$(stat -c %a "$f" 2>/dev/null || echo missing)
      [[ $mode == "${want[$f]}" ]] || wrong+=" ${f#"$work"/}: $mode, not ${want[$f]};"
    done
    check "modes: folders and mediahost 0755, libraries, debug files and config files 0644" \
      "$(holds test -z "$wrong")" "$wrong"
    check "libvchbridge.so links to libvchbridge.so.1" \
      "$(holds test "$(readlink "$prefix/libvchbridge.so")" = libvchbridge.so.1)"
    listing=$(cd "$prefix" && ls -A | tr '\n' ' ')
    check "the folder holds the deliverables, their debug files and config.ini, nothing else" \
      "$(holds test "$listing" = "config.ini config.ini.example libvchbridge.ld.so libvchbridge.ld.so.debug libvchbridge.so libvchbridge.so.1 libvchbridge.so.1.debug mediahost mediahost.debug ")" \
      "$listing"
    ;;

  Deliverables)
    dir=$build_dir/deliverables
    built=("$@")
    for i in 0 1 2; do
      name=${programs[$i]}
      check "deliverables/$name: a file of its own, the built one" \
        "$( ([[ -f $dir/$name && ! -L $dir/$name ]] && cmp -s "${built[$i]}" "$dir/$name") && echo 1 || echo 0)" \
        "$(ls -l "$dir/$name" 2>&1)"
    done
    check "deliverables/libvchbridge.so links to libvchbridge.so.1" \
      "$(holds test "$(readlink "$dir/libvchbridge.so")" = libvchbridge.so.1)"
    ;;

  *)
    echo "cmake-install_test: unknown case $case" >&2
    exit 2
    ;;
esac
exit "$failed"
