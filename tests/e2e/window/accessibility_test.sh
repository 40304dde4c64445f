#!/usr/bin/env bash
# The real window read over AT-SPI as a screen reader reads it (accessibility_test.py), in a
# session of its own: a private display (Xvfb with openbox, or a headless Weston), the session bus
# it runs in (start it with dbus-run-session) with the accessibility bus on it, and a private
# PulseAudio server with a null sink. The Python driver starts the catalog service on the address
# the program is built for; the script exits 77 (skipped) when another program holds that port.
# Under Weston it first checks the window itself: its toplevel's title, app id and fixed size, a
# screenshot with the page in it (kept in the artifact folder), the media player on the bus, and
# closing.
#   accessibility_test.sh <velmora_probed> <catalog server> <catalog folder> <artifacts> [x11|wayland]
. "$(dirname "${BASH_SOURCE[0]}")/../../support/checks.sh"
program="$1"
catalog_server="$2"
catalog_dir="$3"
artifacts="$4"
display_kind="${5:-x11}"
here="$(dirname "${BASH_SOURCE[0]}")"

if (exec 3<>/dev/tcp/127.0.0.1/8443) 2>/dev/null; then
  echo "SKIPPED: port 8443 is taken by another program; the program under test talks to the catalog there"
  exit 77
fi
python=""
export PYTHONDONTWRITEBYTECODE=1  # nothing written into the source tree
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c 'import pyatspi' 2>/dev/null; then python="$candidate"; break; fi
done
[ -n "$python" ] || { echo "FAIL: no Python with pyatspi (Debian's python3-pyatspi)"; exit 1; }
rm -rf "$artifacts"
mkdir -p "$artifacts"

export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
if [ "$display_kind" = wayland ]; then
  . "$here/wayland_session.sh"
  start_weston 1280x1024
  export GDK_BACKEND=wayland
else
  . "$here/x_session.sh"
  start_x 1280x1024
  export GDK_BACKEND=x11
  start_window_manager
fi
export GDK_SCALE=1 GDK_DPI_SCALE=1

# A private sound server, so PLAY opens a real output and nothing is heard.
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
pulseaudio -n --daemonize=no --exit-idle-time=-1 -L module-native-protocol-unix \
  -L "module-null-sink sink_name=velmora_a11y rate=48000 channels=2" >"$work/pulse.log" 2>&1 &
pulse=$!
trap 'kill "$pulse" 2>/dev/null; ${display_kind}_cleanup' EXIT
x11_cleanup() { x_session_cleanup; }
wayland_cleanup() { wayland_session_cleanup; }
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl set-default-sink velmora_a11y || { echo "FAIL: PulseAudio did not start"; cat "$work/pulse.log"; exit 1; }

# Toolkits expose their trees once a screen reader is said to be running.
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
  org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled variant:boolean:true \
  >/dev/null || { echo "FAIL: no accessibility bus on the session bus"; exit 1; }

# The window as the compositor meets it. The protocol log is the program's own record of what it
# asked of the compositor (WAYLAND_DEBUG); the screenshot is of the whole output.
check_wayland_window() {
  local protocol="$artifacts/wayland-protocol.log" shot="$artifacts/velmora-wayland.png"
  mkfifo "$work/input"
  WAYLAND_DEBUG=client "$program" <"$work/input" >"$work/answers" 2>"$protocol" &
  app=$!
  exec {input}>"$work/input"
  # The page is painted once the deck's dark face fills most of an 820 x 820 square: count the
  # pixels darker than 20 % grey (the desktop and GTK's title bar around it are light).
  local dark=0 colours=0
  for _ in $(seq 150); do
    sleep 0.2
    screenshot "$shot" || continue
    dark=$(convert "$shot" -colorspace Gray -threshold 20% -format '%[fx:int((1-mean)*w*h)]' info:)
    colours=$(convert "$shot" -format '%k' info:)
    [ "$dark" -gt $((820 * 820 * 3 / 4)) ] && [ "$colours" -gt 500 ] && break
  done
  echo "Wayland screenshot: $dark dark pixels, $colours colours"
  [ "$dark" -gt $((820 * 820 * 3 / 4)) ] && [ "$dark" -le $((820 * 820)) ] && [ "$colours" -gt 500 ] ||
    fail "the screenshot shows no painted page: $dark dark pixels, $colours colours (see $shot)"
  grep -q 'xdg_toplevel@[0-9]*\.set_title("Velmora")' "$protocol" || fail "no toplevel titled Velmora"
  grep -q 'xdg_toplevel@[0-9]*\.set_app_id("org.velmora.Velmora")' "$protocol" ||
    fail "the toplevel's app id does not name the desktop entry: $(grep -o 'set_app_id([^)]*)' "$protocol" | tail -1)"
  local min max geometry
  min=$(grep -o 'set_min_size([0-9]*, [0-9]*)' "$protocol" | tail -1)
  max=$(grep -o 'set_max_size([0-9]*, [0-9]*)' "$protocol" | tail -1)
  geometry=$(grep -o 'set_window_geometry([0-9]*, [0-9]*, [0-9]*, [0-9]*)' "$protocol" | tail -1)
  [ -n "$min" ] && [ "${min#set_min_size}" = "${max#set_max_size}" ] ||
    fail "the window is resizable: $min, $max"
  [[ "$geometry" =~ ,\ 820,\ ([0-9]+)\)$ ]] && [ "${BASH_REMATCH[1]}" -ge 820 ] ||
    fail "the window is not 820 pixels wide with the page's 820 below its title bar: $geometry"
  # The media player is on the session bus as it is on X11.
  local status=""
  for _ in $(seq 50); do
    status=$(playerctl --player=velmora status 2>/dev/null) && break
    sleep 0.1
  done
  [ "$status" = Stopped ] || fail "the media player answers '$status', not Stopped"
  # The end of standard input closes the window; the program ends cleanly.
  exec {input}>&-
  for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$app" 2>/dev/null; then
    fail "the program still runs after its window was closed"
  else
    wait "$app"
    local code=$?
    app=""
    [ "$code" = 0 ] || fail "exit status $code after closing"
  fi
  gzip -f "$protocol"
}

[ "$display_kind" = wayland ] && check_wayland_window

# Under Weston the listening session alone: the other states differ from it in the page only.
scope=all
[ "$display_kind" = wayland ] && scope=session
"$python" "$here/accessibility_test.py" "$program" "$catalog_server" "$catalog_dir" "$artifacts" "$scope"
case $? in
  0) ;;
  77) [ "$failures" = 0 ] && exit 77 ;;
  *) failures=$((failures + 1)) ;;
esac
finish "accessibility window checks passed ($display_kind)"
