# A private headless Weston for the window test scripts, sourced once `work` (the script's scratch
# folder) is set and XDG_RUNTIME_DIR names a private 0700 folder. Everything it starts, and the
# program in `app`, is stopped when the script exits, and `work` removed.
#   start_weston WIDTHxHEIGHT   Weston's headless back end drawing with pixman, its screenshooter
#                               allowed; exports WAYLAND_DISPLAY and unsets DISPLAY
#   screenshot FILE             the whole output, as PNG

wayland_session_cleanup() {
  [ -n "${app:-}" ] && kill "$app" 2>/dev/null
  [ -n "${compositor:-}" ] && kill "$compositor" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap wayland_session_cleanup EXIT

start_weston() {
  export WAYLAND_DISPLAY="velmora-test-$$"
  unset DISPLAY
  weston --backend=headless-backend.so --use-pixman --debug --idle-time=0 \
    --socket="$WAYLAND_DISPLAY" --width="${1%x*}" --height="${1#*x}" >"$work/weston.log" 2>&1 &
  compositor=$!
  # Ready once its shell has drawn the desktop: a screenshot then succeeds.
  for _ in $(seq 100); do
    [ -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ] && screenshot "$work/ready.png" && return 0
    kill -0 "$compositor" 2>/dev/null || break
    sleep 0.1
  done
  echo "FAIL: Weston did not start"
  cat "$work/weston.log"
  exit 1
}

screenshot() {
  local dir
  dir="$(mktemp -d -p "$work")"
  (cd "$dir" && weston-screenshooter >/dev/null 2>&1) || return 1
  mv "$dir"/wayland-screenshot-*.png "$1" 2>/dev/null
}
