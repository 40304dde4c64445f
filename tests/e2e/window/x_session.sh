# A private X server and window manager for the window test scripts, sourced once `work` (the
# script's scratch folder) is set. Everything it starts, and the program in `app`, is stopped when
# the script exits, and `work` removed.
#   start_x WIDTHxHEIGHT    Xvfb on a display it picks itself; exports DISPLAY
#   start_window_manager    openbox, waited for until it manages windows (the script fails if not)

x_session_cleanup() {
  [ -n "${app:-}" ] && kill "$app" 2>/dev/null
  [ -n "${wm:-}" ] && kill "$wm" 2>/dev/null
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap x_session_cleanup EXIT

start_x() {
  local display
  exec {x_fd}<> <(:)
  Xvfb -displayfd "$x_fd" -screen 0 "${1}x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  read -r -t 10 -u "$x_fd" display || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
  export DISPLAY=":$display"
}

# The window checks need the window manager (it refuses resizes, activates windows): it is ready
# once it announces what it supports, which on a loaded machine can take a while.
start_window_manager() {
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  wm=$!
  for _ in $(seq 300); do
    xprop -root _NET_SUPPORTED 2>/dev/null | grep -q _NET_ACTIVE_WINDOW && return 0
    sleep 0.1
  done
  echo "FAIL: the window manager did not start"
  cat "$work/openbox.log"
  exit 1
}
