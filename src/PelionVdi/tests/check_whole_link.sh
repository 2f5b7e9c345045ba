#!/usr/bin/env bash
# Checks that a program holds every object file of the static libraries it must link whole.
#   check_whole_link.sh <program> <archive>...
# An object file is proven present when one of its own symbols (defined in it and in no other
# object of the archives given, weak and common symbols excepted) is defined in the program. An
# object whose every symbol is shared with others cannot be told apart and is skipped. A missing
# object means a static registration (a named entry, a deferred initialiser, an installed hook) the
# program would silently go without.
set -euo pipefail
program=$1
shift
[ -f "$program" ] || { echo "no program: $program" >&2; exit 2; }

{
  for archive in "$@"; do
    [ -f "$archive" ] || { echo "no archive: $archive" >&2; exit 2; }
    # "<archive>" marks the start of an archive; nm prints "<member>:" before each object's symbols.
    echo "@archive $archive"
    nm --defined-only "$archive" 2>/dev/null
  done
  echo "@program"
  nm --defined-only "$program"
} | awk '
  /^@archive / { archive = $2; mode = "a"; next }
  /^@program$/ { mode = "p"; next }
  mode == "a" && /:$/ { member = archive ":" substr($0, 1, length($0) - 1) "#" (++n); order[n] = member; next }
  mode == "a" && NF == 3 && $2 ~ /^[TDBRtdbr]$/ {
    key = member SUBSEP $3
    if (!(key in seen)) { seen[key] = 1; owners[$3]++; syms[member] = syms[member] " " $3 }
    next
  }
  mode == "p" && NF == 3 { inProgram[$3] = 1 }
  END {
    missing = 0; checked = 0
    for (i = 1; i <= n; i++) {
      m = order[i]; cnt = split(syms[m], list, " "); own = 0; found = 0
      for (j = 1; j <= cnt; j++) {
        if (owners[list[j]] != 1) continue
        own++
        if (list[j] in inProgram) { found = 1; break }
      }
      if (own == 0) continue
      checked++
      if (!found) { missing++; sub(/#[0-9]+$/, "", m); print "not linked: " m }
    }
    printf "%d object files checked, %d missing\n", checked, missing
    exit missing > 0 ? 1 : 0
  }'
