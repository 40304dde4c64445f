#!/usr/bin/env bash
# The installed program: `cmake --install` into a scratch DESTDIR, the desktop files validated as a
# software centre and a launcher would read them, the icon at every size, no path of the build in
# the program, and then the installed copy, moved elsewhere, started under Xvfb: its window comes up
# with its assets and icon and uses nothing of the build tree.
#   installed_test.sh <build dir> <source dir> <window_test.sh>
. "$(dirname "${BASH_SOURCE[0]}")/../../support/checks.sh"
build="$1"
source="$2"
window_test="$3"

if ! DESTDIR="$work/stage" cmake --install "$build" --prefix /usr --strip >"$work/install.log" 2>&1; then
  echo "FAIL: cmake --install"; cat "$work/install.log"; exit 1
fi
# Moved after installing: the program may only find its files relative to itself.
mkdir -p "$work/elsewhere"
mv "$work/stage/usr" "$work/elsewhere/usr"
usr="$work/elsewhere/usr"
id="org.velmora.Velmora"

[ -x "$usr/bin/velmora" ] || fail "no bin/velmora"
ls "$usr"/share/velmora/assets/main-*.css "$usr"/share/velmora/assets/favicon-*.ico \
  "$usr"/share/velmora/assets/velmora-lockup-*.svg >/dev/null 2>&1 || fail "assets missing: $(ls -R "$usr/share/velmora")"

desktop="$usr/share/applications/$id.desktop"
out="$(desktop-file-validate "$desktop" 2>&1)" || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate warns: $out"
grep -qx "Icon=$id" "$desktop" || fail "the desktop entry does not name the icon $id"
grep -qx "Exec=velmora" "$desktop" || fail "the desktop entry does not start velmora"

metainfo="$usr/share/metainfo/$id.metainfo.xml"
out="$(appstreamcli validate --no-net "$metainfo" 2>&1)" || fail "appstreamcli validate: $out"
for element in '<launchable type="desktop-id">'"$id"'.desktop</launchable>' '<content_rating' \
  '<release version=' '<screenshot ' '<category>Audio</category>' '<category>Player</category>'; do
  grep -qF -- "$element" "$metainfo" || fail "metainfo lacks $element"
done

for size in 16 22 24 32 48 64 128 256 512; do
  icon="$usr/share/icons/hicolor/${size}x${size}/apps/$id.png"
  got="$(identify -format '%wx%h' "$icon" 2>&1)"
  [ "$got" = "${size}x${size}" ] || fail "icon $size: $got"
done
grep -q '<svg' "$usr/share/icons/hicolor/scalable/apps/$id.svg" 2>/dev/null || fail "no scalable icon"

for path in "$build" "$source"; do
  if grep -qaF -- "$path" "$usr/bin/velmora"; then fail "the installed program names $path"; fi
done

"$window_test" "$usr/bin/velmora" "$work/installed-window.png" "$build" || fail "the installed window"

finish "installed program checks passed"
