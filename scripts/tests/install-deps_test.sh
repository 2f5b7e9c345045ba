#!/usr/bin/env bash
# scripts/install-deps.sh on a machine where every package is missing, with a package manager of
# our own that prints as much as apt and dpkg do: the script prints one line per step, the noise
# goes to its log, and a failed step shows the end of that log.
set -euo pipefail
script=$(cd "$(dirname "$0")/.." && pwd)/install-deps.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/install-deps-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# Nothing is installed; apt-get prints 500 lines per call and fails when told to.
cat >"$work/bin/dpkg-query" <<'SH'
#!/bin/bash
exit 1
SH
cat >"$work/bin/apt-get" <<'SH'
#!/bin/bash
for i in $(seq 500); do echo "Unpacking package-$i ($*) ..."; done
[[ -z ${FAIL_ON:-} || " $* " != *" $FAIL_ON "* ]] || { echo "E: the last words of apt"; exit 100; }
SH
cat >"$work/bin/sudo" <<'SH'
#!/bin/bash
exec "$@"
SH
chmod +x "$work/bin/"*
export PATH="$work/bin:$PATH" TMPDIR=$work

fail() { echo "FAIL: $*" >&2; exit 1; }

out=$(bash "$script" 2>&1) || fail "exit $? on a working install: $out"
lines=$(wc -l <<<"$out")
((lines <= 6)) || fail "$lines lines printed, one per step expected:"$'\n'"$out"
grep -Eq "^install-deps: installing [0-9]+ packages$" <<<"$out" || fail "no install step line: $out"
log=$(sed -n 's/.*(the package manager.s output: \(.*\))$/\1/p' <<<"$out")
[[ -f $log ]] || fail "no log named: $out"
(($(grep -c '^Unpacking' "$log") >= 1000)) || fail "the package manager's output is not in $log"

set +e
out=$(FAIL_ON=install bash "$script" 2>&1)
rc=$?
set -e
((rc != 0)) || fail "a failed install exits 0"
grep -q "^install-deps: failed: installing" <<<"$out" || fail "the failed step is not named: $out"
grep -q "E: the last words of apt" <<<"$out" || fail "the end of the log is not shown: $out"
(($(wc -l <<<"$out") <= 40)) || fail "a failure prints more than the log's end"
echo "PASS"
