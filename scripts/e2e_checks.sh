# Sourced by the end-to-end scripts: counted checks, each reported on a line
# of its own under the script's name (e2e_name), and the closing tally.
checks=0
failures=0
check() {  # check DESCRIPTION COMMAND...: runs the command, counts and reports the outcome
  local what=$1
  shift
  checks=$((checks + 1))
  if "$@"; then
    echo "$e2e_name: ok   $what"
  else
    failures=$((failures + 1))
    echo "$e2e_name: FAIL $what" >&2
  fi
}
equals() { [[ "$1" == "$2" ]] || { echo "  got \"$1\", expected \"$2\"" >&2; return 1; }; }
# The closing line, and the script's status.
tally() {
  echo "$e2e_name: $((checks - failures)) passed, $failures failed"
  ((failures == 0))
}
