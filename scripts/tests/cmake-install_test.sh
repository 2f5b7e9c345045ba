#!/usr/bin/env bash
# `cmake --install` of a build as an administrator uses it: installs, edits config.ini, upgrades a
# folder in use. Each case works in a temporary folder of its own.
#   KeepsEditedConfig     a re-install keeps an edited config.ini (its lines and its mode), which
#                         the installed mediahost still reads, and puts the example back as
#                         config.ini.example; a key set twice stops mediahost, naming both lines
#   ConcurrentInstalls    two installs into one folder at once, round after round: both succeed and
#                         every installed file is whole, the one an install made alone
#   WhileMediaHostStarts  an install over a folder from which mediahost is being started again and
#                         again succeeds, every start finds a whole program, and the programs end
#                         stripped, with 0644 debug files that their debug links resolve to
#   Umask077              under umask 077 the folder (and one made above it) and mediahost are
#                         0755, the libraries, the debug files, config.ini, its example and the
#                         install lock 0644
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

# The environment of the mediahost starts of a case: a home and a temporary folder of the test's,
# and sanitizer reports (of the sanitizer build) in a folder that check_no_sanitizer_report reads.
host_env() {
  mkdir -p "$work/home" "$work/tmp" "$work/sanitizer"
  local sanitizer_log="log_path=$work/sanitizer/report:log_exe_name=1"
  export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share TMPDIR=$work/tmp \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}$sanitizer_log" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}$sanitizer_log"
}
check_no_sanitizer_report() {
  check "no sanitizer report of a start" "$(holds test -z "$(ls "$work/sanitizer")")" \
    "$(cat "$work"/sanitizer/* 2>/dev/null | head -20)"
}

# Runs the mediahost of folder $1 without a link argument, as the plug-in never starts it: it reads
# config.ini, then stops for want of a link. Its exit code goes to $host_rc, its standard error to
# $host_err.
host_rc=0 host_err=""
run_mediahost() {
  host_rc=0
  host_err=$(cd "$work/tmp" && timeout --kill-after=10 120 "$1/mediahost" </dev/null 2>&1 >/dev/null) || host_rc=$?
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
    # The administrator points the engine elsewhere, editing the line the example sets, and narrows
    # the file's mode; someone also scribbles in the example.
    edit='PelVdiJsExe = /usr/local/engine/launcher'
    sed -i "s|^PelVdiJsExe = .*|$edit|" "$prefix/config.ini"
    check "the example sets PelVdiJsExe once, edited in place" \
      "$(holds test "$(grep -c -x -F "$edit" "$prefix/config.ini")$(grep -c '^ *PelVdiJsExe' "$prefix/config.ini")" = 11)"
    edit_line=$(grep -n -x -F "$edit" "$prefix/config.ini" | cut -d: -f1)
    chmod 0640 "$prefix/config.ini"
    cp "$prefix/config.ini" "$work/edited.ini"
    echo '// a note of mine' >>"$prefix/config.ini.example"
    install_into "$prefix" 077
    check "re-install (umask 077)" "$installed" "$(tail -5 "$install_log")"
    check "re-install: says config.ini is kept" \
      "$(holds grep -q -F 'config.ini kept (yours); the example is config.ini.example' "$install_log")" "$(cat "$install_log")"
    check "re-install: config.ini is the edited one" "$(holds cmp -s "$work/edited.ini" "$prefix/config.ini")" \
      "$(diff "$work/edited.ini" "$prefix/config.ini" | head -5)"
    check "re-install: config.ini keeps its mode 0640" "$(holds test "$(stat -c %a "$prefix/config.ini")" = 640)" \
      "$(stat -c %a "$prefix/config.ini")"
    check "re-install: config.ini.example is the example again, 0644" \
      "$( (cmp -s "$example" "$prefix/config.ini.example" && [[ $(stat -c %a "$prefix/config.ini.example") == 644 ]]) && echo 1 || echo 0)"
    check_no_stage "$prefix"
    host_env
    run_mediahost "$prefix"
    check "the kept config.ini reads: mediahost gets as far as its missing link" \
      "$( ((host_rc == 1)) && grep -q 'No link to the plug-in' <<<"$host_err" && echo 1 || echo 0)" \
      "exit code $host_rc: $(head -c 600 <<<"$host_err")"
    # The key appended again, as an override: refused, with both lines (counted from 0) named.
    echo 'PelVdiJsExe = /srv/engine/launcher' >>"$prefix/config.ini"
    last=$(($(wc -l <"$prefix/config.ini") - 1))
    run_mediahost "$prefix"
    check "a key set twice stops mediahost, naming both lines" \
      "$( ((host_rc != 0)) && grep -q -F "Duplicate item PelVdiJsExe at $last (first at $((edit_line - 1)))" <<<"$host_err" && echo 1 || echo 0)" \
      "exit code $host_rc: $(head -c 600 <<<"$host_err")"
    check_no_sanitizer_report
    ;;

  ConcurrentInstalls)
    # What an install makes alone is the measure of a whole file: the same build stripped the same
    # way gives the same bytes.
    reference=$work/reference
    install_into "$reference"
    check "an install alone" "$installed" "$(tail -5 "$install_log")"
    ((failed == 0)) || exit 1
    files=(config.ini config.ini.example)
    for name in "${programs[@]}"; do
      files+=("$name" "$name.debug")
    done
    prefix=$work/vchbridge
    rounds=4 broken="" waited=0
    for round in $(seq "$rounds"); do
      # Odd rounds install into a new folder, even ones over the folder of the round before.
      if ((round % 2)); then
        rm -rf "$prefix"
      fi
      pids=()
      for side in a b; do
        "$cmake" --install "$build_dir" --prefix "$prefix" >"$work/round-$round-$side.txt" 2>&1 &
        pids+=($!)
      done
      starters+=("${pids[@]}")
      problems=""
      for side in 0 1; do
        rc=0
        wait "${pids[$side]}" || rc=$?
        output=$work/round-$round-$([[ $side == 0 ]] && echo a || echo b).txt
        ((rc == 0)) || problems+=" install $((side + 1)) ended with $rc ($(grep -v -e '^ *$' -e '^-- ' "$output" | head -2 | tr '\n' ' '));"
      done
      starters=()
      for name in "${files[@]}"; do
        if ! cmp -s "$reference/$name" "$prefix/$name"; then
          problems+=" $name: $( [[ -e $prefix/$name ]] && (file -b "$prefix/$name" | cut -c1-60) || echo missing);"
        fi
      done
      [[ $(readlink "$prefix/libvchbridge.so") == libvchbridge.so.1 ]] || problems+=" libvchbridge.so: $(readlink "$prefix/libvchbridge.so" || echo 'no link');"
      [[ ! -e $prefix/.install-stage ]] || problems+=" .install-stage left;"
      [[ -z $problems ]] || broken+=" round $round:$problems"
      cat "$work"/round-"$round"-?.txt | grep -q 'Waiting for another installation' && ((++waited))
    done
    check "$rounds rounds of two installs at once: both succeed and every file is whole" \
      "$(holds test -z "$broken")" "$broken"
    echo "(in $waited of $rounds rounds an install waited for the other)"
    ((failed == 0)) || exit 1
    for name in "${programs[@]}"; do
      check_stripped "$prefix" "$name"
    done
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
    host_env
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
    check_no_sanitizer_report
    ;;

  Umask077)
    # The folder above the installed one does not exist either.
    prefix=$work/opt/vchbridge
    install_into "$prefix" 077
    check "install (umask 077)" "$installed" "$(tail -5 "$install_log")"
    declare -A want=([$work/opt]=755 [$prefix]=755 [$prefix/mediahost]=755 [$prefix/libvchbridge.ld.so]=644
      [$prefix/libvchbridge.so.1]=644 [$prefix/mediahost.debug]=644 [$prefix/libvchbridge.ld.so.debug]=644
      [$prefix/libvchbridge.so.1.debug]=644 [$prefix/config.ini]=644 [$prefix/config.ini.example]=644
      [$prefix/.install.lock]=644)
    wrong=""
    for f in "${!want[@]}"; do
      mode=$(stat -c %a "$f" 2>/dev/null || echo missing)
      [[ $mode == "${want[$f]}" ]] || wrong+=" ${f#"$work"/}: $mode, not ${want[$f]};"
    done
    check "modes: folders and mediahost 0755, libraries, debug files, config files and the install lock 0644" \
      "$(holds test -z "$wrong")" "$wrong"
    check "libvchbridge.so links to libvchbridge.so.1" \
      "$(holds test "$(readlink "$prefix/libvchbridge.so")" = libvchbridge.so.1)"
    listing=$(cd "$prefix" && ls -A | tr '\n' ' ')
    check "the folder holds the deliverables, their debug files, config.ini and the install lock, nothing else" \
      "$(holds test "$listing" = ".install.lock config.ini config.ini.example libvchbridge.ld.so libvchbridge.ld.so.debug libvchbridge.so libvchbridge.so.1 libvchbridge.so.1.debug mediahost mediahost.debug ")" \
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
