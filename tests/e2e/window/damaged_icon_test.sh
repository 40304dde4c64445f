#!/usr/bin/env bash
# The program built around a damaged icon stops before any window: the message on standard error,
# a non-zero exit status, and no window on the display. Starts its own Xvfb.
#   damaged_icon_test.sh <executable with a damaged icon>
set -uo pipefail
exe="$1"
work="$(mktemp -d)"
. "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"
start_x 1024x768

# Watch the display for any window the program maps while it runs.
timeout 20 "$exe" >"$work/out.log" 2>"$work/err.log" &
app=$!
seen=""
while kill -0 "$app" 2>/dev/null; do
  [ -n "$(xdotool search --onlyvisible --name . 2>/dev/null)" ] && seen=yes
  sleep 0.02
done
wait "$app"
status=$?

failures=0
[ "$status" != 0 ] || { echo "FAIL: exit status 0"; failures=1; }
[ "$status" != 124 ] || { echo "FAIL: still running after 20 s"; failures=1; }
[ -z "$seen" ] || { echo "FAIL: a window was mapped"; failures=1; }
[ -z "$(xdotool search --name . 2>/dev/null)" ] || { echo "FAIL: a window exists"; failures=1; }
first="$(head -n 1 "$work/err.log")"
if [[ "$first" != "Could not load the Velmora app icon: "?* ]]; then
  echo "FAIL: standard error was: $(cat "$work/err.log")"
  failures=1
fi
[ -s "$work/out.log" ] && { echo "FAIL: wrote to standard output"; failures=1; }
[ "$failures" = 0 ] && echo "damaged icon: exit $status, \"$first\""
exit "$failures"
