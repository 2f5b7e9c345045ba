# Sourced by the script tests: their checks, one line each, as vchsim prints its own. A failed
# check sets $failed to 1; the test ends with `exit "$failed"`.
failed=0
check() {  # name, 1 or 0, then a detail for a failure
  local name=$1 ok=$2 detail=${3:-}
  if ((ok)); then
    echo "CHECK ok   $name"
  else
    echo "CHECK FAIL $name${detail:+: $detail}"
    failed=1
  fi
}
# 1 when the command succeeds, else 0.
holds() {
  "$@" && echo 1 || echo 0
}
# 0 when the command succeeds, else 1.
lacks() {
  "$@" && echo 0 || echo 1
}
