#!/usr/bin/env bash
# The program built around a damaged icon stops before any window: the message on standard error,
# a non-zero exit status, and no window on the display. Starts its own Xvfb.
#   damaged_icon_test.sh <executable with a damaged icon>
. "$(dirname "${BASH_SOURCE[0]}")/../../support/checks.sh"
exe="$1"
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

[ "$status" != 0 ] || fail "exit status 0"
[ "$status" != 124 ] || fail "still running after 20 s"
[ -z "$seen" ] || fail "a window was mapped"
[ -z "$(xdotool search --name . 2>/dev/null)" ] || fail "a window exists"
first="$(head -n 1 "$work/err.log")"
if [[ "$first" != "Could not load the Velmora app icon: "?* ]]; then
  fail "standard error was: $(cat "$work/err.log")"
fi
[ -s "$work/out.log" ] && fail "wrote to standard output"
finish "damaged icon: exit $status, \"$first\""
