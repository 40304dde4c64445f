#!/usr/bin/env bash
# The real program in a real X server: window title, inner size, fixed size, icon, a screenshot
# with content, and closing the window ends the program. Starts its own Xvfb and openbox. Given a
# folder, the running program must have nothing of it mapped or open (an installed program must not
# reach back into the build tree).
#   window_test.sh <velmora executable> <screenshot output> [folder the program must not use]
. "$(dirname "${BASH_SOURCE[0]}")/../../support/checks.sh"
exe="$1"
shot="$2"
forbidden="${3:-}"

. "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"
start_x 1280x1024
export GDK_SCALE=1 GDK_DPI_SCALE=1 GDK_BACKEND=x11
# No session bus, as in a bare session: the program runs without one (and cannot meet another
# test's program, or a person's, on a shared bus).
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
start_window_manager

"$exe" >"$work/out.log" 2>"$work/err.log" &
app=$!

# The top-level window titled exactly "Velmora" (GTK's hidden leader window is "velmora").
window=""
for _ in $(seq 200); do
  for id in $(xdotool search --onlyvisible --name '^Velmora$' 2>/dev/null); do
    if xprop -id "$id" WM_NAME | grep -qx 'WM_NAME(STRING) = "Velmora"'; then window=$id; fi
  done
  [ -n "$window" ] && break
  kill -0 "$app" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$window" ]; then
  echo "FAIL: no window titled Velmora"; cat "$work/err.log"; exit 1
fi

info="$(xwininfo -id "$window")"
width=$(awk '/Width:/ {print $2}' <<<"$info")
height=$(awk '/Height:/ {print $2}' <<<"$info")
[ "$width" = 820 ] && [ "$height" = 820 ] || fail "inner size is ${width}x${height}, not 820x820"

hints="$(xprop -id "$window" WM_NORMAL_HINTS)"
grep -q 'program specified minimum size: 820 by 820' <<<"$hints" || fail "minimum size hint: $hints"
grep -q 'program specified maximum size: 820 by 820' <<<"$hints" || fail "maximum size hint: $hints"

# A user's resize through the window manager is refused too.
xdotool windowsize "$window" 400 300
sleep 0.3
info="$(xwininfo -id "$window")"
[ "$(awk '/Width:/ {print $2}' <<<"$info")x$(awk '/Height:/ {print $2}' <<<"$info")" = 820x820 ] ||
  fail "the window could be resized"

icons="$(xprop -id "$window" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | tr '\n' ' ')"
for size in 16 32 48 64 128; do
  grep -q "Icon ($size x $size)" <<<"$icons" || fail "no ${size}x${size} rendition of the icon: $icons"
done

# The page is painted once its dark stylesheet shows; wait for that, then keep the screenshot.
painted=""
for _ in $(seq 100); do
  import -window "$window" "$shot" 2>/dev/null
  colours=$(convert "$shot" -format '%k' info: 2>/dev/null || echo 0)
  mean=$(convert "$shot" -colorspace Gray -format '%[fx:int(mean*255)]' info: 2>/dev/null || echo 255)
  if [ "$colours" -gt 200 ] && [ "$mean" -lt 110 ]; then painted=yes; break; fi
  sleep 0.1
done
[ -n "$painted" ] || fail "screenshot shows no page: $colours colours, mean grey $mean (see $shot)"

if [ -n "$forbidden" ]; then
  # Files this script holds open (the test runner's log among them) are inherited, not used.
  inherited="$(find "/proc/$$/fd" -mindepth 1 -printf '%l\n' 2>/dev/null)"
  used="$( (cat "/proc/$app/maps"; find "/proc/$app/fd" -mindepth 1 -printf '%l\n') 2>/dev/null |
    grep -F "$forbidden" | grep -vxF -- "$inherited")"
  [ -z "$used" ] || fail "the program uses files of $forbidden: $used"
fi

# Closing the window as a user would ends the program, cleanly.
xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app" 2>/dev/null; then
  fail "the program still runs after its window was closed"
else
  wait "$app"
  status=$?
  app=""
  [ "$status" = 0 ] || { fail "exit status $status after closing"; cat "$work/err.log"; }
fi

finish "window checks passed"
