#!/usr/bin/env bash
# The TCP local link serves only the media host its plug-in started. Another process connects to
# the link's port first: it gets the port as any local process can, from the media host's command
# line, and the media host starts only once that process has seen the end of its connection (or
# 20 s have passed):
#   SameUser   a process of the chain's own user
#   OtherUser  a process of uid 65534 (nobody), run through setpriv; skipped (77) where the test may
#              not change user (it is not root) or setpriv is missing
# The other process reads nothing (the plug-in closes its connection unread, before the media host
# has even started), and the run passes: the media host's later connection is served and the
# session relays.
#
# The media host is a stand-in first (the plug-in starts whatever its folder calls mediahost): a
# script that hands its address over, waits, and then becomes the real media host in the same
# process, under the path it was started with, so that it finds config.ini beside it. It starts no
# process of its own meanwhile (the client would take such a child for the media host's engine).
#
#   chain-foreign_test.sh CASE RUN_CHAIN_OPTION... (the built files, as the Chain tests pass them)
set -euo pipefail
case=$1
shift
chain_options=("$@")
repo=$(cd "$(dirname "$0")/../../.." && pwd)
source "$repo/scripts/tests/checks.sh"

as=()
case $case in
  SameUser) ;;
  OtherUser)
    if [[ $(id -u) != 0 || ! -x /usr/bin/setpriv ]]; then
      echo "chain-foreign_test: skipped: running the other process as uid 65534 needs root and /usr/bin/setpriv"
      exit 77
    fi
    as=(/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups)
    ;;
  *) echo "chain-foreign_test: unknown case $case" >&2; exit 2 ;;
esac
mediahost=""
for ((i = 0; i + 1 < ${#chain_options[@]}; i++)); do
  [[ ${chain_options[i]} != --mediahost ]] || mediahost=${chain_options[i + 1]}
done
[[ -x $mediahost ]] || { echo "chain-foreign_test: no --mediahost among the options" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/chain-foreign-test.XXXXXX")
foreign=""
cleanup() {
  [[ -z $foreign ]] || kill "$foreign" 2>/dev/null || true
  [[ -z $foreign ]] || wait "$foreign" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/tmp"
mkfifo "$work/address" "$work/nap"
out=$work/foreign.out
: >"$out"

# The first one started hands its address to the other process and waits for that one's end; a
# restart's goes straight on. Builtins only: a nap is a read that times out on a FIFO of its own.
cat >"$work/mediahost" <<EOF
#!/bin/bash
set -o noclobber
if { : >'$work/first'; } 2>/dev/null; then
  printf '%s\n' "\$1" >'$work/address'
  exec 9<>'$work/nap'
  ended=0
  for ((i = 0; i < 200 && !ended; i++)); do
    while IFS= read -r line; do [[ \$line != "read "* ]] || ended=1; done <'$out'
    ((ended)) || read -r -t 0.1 -u 9 _ || true
  done
  exec 9<&-
  echo "\$ended" >'$work/standin'
fi
exec -a "\$0" '$mediahost' "\$@"
EOF
chmod +x "$work/mediahost"

# The other process: the address from the media host's command line, a connection, its bytes, and
# a count of what it reads until its connection ends. The shell opens its input (the FIFO, until
# the stand-in writes) and its output before it becomes the other user.
(
  cd /
  exec "${as[@]}" /bin/bash -c '
    trap "" PIPE
    IFS= read -r address
    exec 3<>"/dev/tcp/${address%:*}/${address##*:}" || { echo "no connection to $address"; exit 1; }
    echo "connected to $address as uid $(id -u)"
    printf "hello, media host\n" >&3 2>/dev/null
    n=$(timeout 120 cat <&3 2>/dev/null | wc -c)
    echo "read $n"'
) <"$work/address" >"$out" 2>&1 &
foreign=$!

rc=0
TMPDIR=$work/tmp bash "$repo/scripts/run-chain.sh" "${chain_options[@]}" --mediahost "$work/mediahost" \
  --engine standin --link tcp --entry plain --via link --seed 35 </dev/null >"$work/output.txt" 2>&1 || rc=$?
wait "$foreign" || true
foreign=""
echo "run-chain.sh exited with $rc; its output:"
sed 's/^/    | /' "$work/output.txt"
echo "the other process's output:"
sed 's/^/    | /' "$out"

uid=0
[[ $case == OtherUser ]] && uid=65534 || uid=$(id -u)
check "the other process connected to the link's port first, as uid $uid" \
  "$(holds grep -q -E "^connected to 127\.0\.0\.1:[0-9]+ as uid $uid$" "$out")"
check "it read nothing: its connection was closed unread" "$(holds grep -q -x 'read 0' "$out")"
check "its connection had ended before the media host started" \
  "$([[ $(cat "$work/standin" 2>/dev/null) == 1 ]] && echo 1 || echo 0)"
check "the run passes: the media host was served and the session relayed" "$((rc == 0))"
exit "$failed"
