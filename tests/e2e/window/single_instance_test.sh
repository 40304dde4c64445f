#!/usr/bin/env bash
# One instance per session, on a private session bus under a private Xvfb and openbox: the window
# carries the application id, and a second start, with the first window minimised, ends at once
# with status 0 after raising that window; there is still one window, and closing it ends the
# first program cleanly.
#   single_instance_test.sh <velmora executable>
set -uo pipefail
exe="$1"
if [ -z "${VELMORA_PRIVATE_BUS:-}" ]; then
  VELMORA_PRIVATE_BUS=1 exec dbus-run-session -- "$0" "$@" 2>&1
fi
. "$(dirname "${BASH_SOURCE[0]}")/../../support/checks.sh"
. "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"
start_x 1280x1024
export GDK_BACKEND=x11
start_window_manager

# Top-level windows titled exactly "Velmora" (xdotool matches without case: GTK's hidden leader
# window is "velmora").
titled() {
  for id in $(xdotool search "$@" --name '^Velmora$' 2>/dev/null); do
    xprop -id "$id" WM_NAME | grep -qx 'WM_NAME(STRING) = "Velmora"' && echo "$id"
  done
}
visible_windows() { titled --onlyvisible; }

"$exe" >"$work/first.log" 2>&1 &
app=$!
window=""
for _ in $(seq 300); do
  window="$(visible_windows | head -1)"
  [ -n "$window" ] && break
  kill -0 "$app" 2>/dev/null || break
  sleep 0.05
done
[ -n "$window" ] || { echo "FAIL: no window"; cat "$work/first.log"; exit 1; }

xprop -id "$window" _GTK_APPLICATION_ID | grep -qx '_GTK_APPLICATION_ID(UTF8_STRING) = "org.velmora.Velmora"' ||
  fail "the window does not carry the application id: $(xprop -id "$window" _GTK_APPLICATION_ID)"

xdotool windowminimize "$window"
for _ in $(seq 100); do [ -z "$(visible_windows)" ] && break; sleep 0.05; done
[ -z "$(visible_windows)" ] || fail "the window could not be minimised for the test"

start=$(date +%s%N)
timeout 20 "$exe" >"$work/second.log" 2>&1
status=$?
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
[ "$status" = 0 ] || fail "the second start ended with status $status: $(cat "$work/second.log")"
[ "$elapsed_ms" -lt 5000 ] || fail "the second start took $elapsed_ms ms to end"
[ -s "$work/second.log" ] && fail "the second start printed: $(cat "$work/second.log")"

raised=""
for _ in $(seq 100); do
  if [ "$(visible_windows)" = "$window" ] &&
    xprop -root _NET_ACTIVE_WINDOW | grep -qi "$(printf '0x%x' "$window")"; then
    raised=yes
    break
  fi
  sleep 0.05
done
[ -n "$raised" ] || fail "the first window was not raised: visible '$(visible_windows)', $(xprop -root _NET_ACTIVE_WINDOW)"
[ "$(titled | wc -l)" = 1 ] || fail "more than one window titled Velmora"

xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app" 2>/dev/null; then
  fail "the first program still runs after its window was closed"
else
  wait "$app"
  status=$?
  app=""
  [ "$status" = 0 ] || fail "the first program ended with status $status"
fi

finish "single instance checks passed"
