# The opening every test script shares, sourced before anything else: strict pipes, a scratch
# folder in `work`, and the count of failed checks. `work` goes when the script exits; a script that
# sets an EXIT trap of its own removes it there too.
#   fail MESSAGE      reports one failed check; the script goes on to the next
#   finish SUMMARY    prints SUMMARY when no check failed, then exits: 0, or 1 after any failure
set -uo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
finish() {
  [ "$failures" = 0 ] && echo "$1"
  exit $((failures > 0))
}
