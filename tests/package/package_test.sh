#!/usr/bin/env bash
# The Debian package as apt would see it: its control fields, the run-time dependencies of what the
# program links and nothing of the build or the tests, and exactly the installed layout.
#   package_test.sh <velmora_*.deb> <build dir> <source dir>
. "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
deb="$1"
build="$2"
source="$3"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = velmora ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Version)" ] || fail "no Version"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ "$(field Section)" = sound ] || fail "Section: $(field Section)"

# Each dependency is a package name before any version or alternative.
depends="$(field Depends | tr ',' '\n' | sed 's/^ *//; s/[ (|].*//' | sort -u)"
for needed in libgtk-3-0 libwebkit2gtk-4.1-0 libpulse0 libsdl2-2.0-0 libsndfile1 libsoxr0 \
  libcurl4 libssl3 libspng0 libfmt9 libsimdjson14 libglib2.0-0 libc6 libstdc++6 ca-certificates; do
  grep -qx -- "$needed" <<<"$depends" || fail "Depends lacks $needed: $(field Depends)"
done
grep -qx 'libicu[0-9]*' <<<"$depends" || fail "Depends lacks ICU: $(field Depends)"
for unwanted in pulseaudio pipewire pipewire-pulse chromium xvfb openbox sox lame flac \
  vorbis-tools nodejs libgtest-dev libcpp-httplib0.11; do
  grep -qx -- "$unwanted" <<<"$depends" && fail "Depends names $unwanted"
done
grep -q -- '-dev$' <<<"$depends" && fail "Depends names a development package: $(field Depends)"

# Exactly the install layout: no catalog, certificate, test or build file.
dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sed 's|^\./||' | sort >"$work/files"
sed -E 's/-[0-9a-f]{8}\./-HASH./' "$work/files" >"$work/shapes"
cat >"$work/expected" <<'LIST'
usr/bin/velmora
usr/share/applications/org.velmora.Velmora.desktop
usr/share/icons/hicolor/128x128/apps/org.velmora.Velmora.png
usr/share/icons/hicolor/16x16/apps/org.velmora.Velmora.png
usr/share/icons/hicolor/22x22/apps/org.velmora.Velmora.png
usr/share/icons/hicolor/24x24/apps/org.velmora.Velmora.png
usr/share/icons/hicolor/256x256/apps/org.velmora.Velmora.png
usr/share/icons/hicolor/32x32/apps/org.velmora.Velmora.png
usr/share/icons/hicolor/48x48/apps/org.velmora.Velmora.png
usr/share/icons/hicolor/512x512/apps/org.velmora.Velmora.png
usr/share/icons/hicolor/64x64/apps/org.velmora.Velmora.png
usr/share/icons/hicolor/scalable/apps/org.velmora.Velmora.svg
usr/share/metainfo/org.velmora.Velmora.metainfo.xml
usr/share/velmora/assets/favicon-HASH.ico
usr/share/velmora/assets/main-HASH.css
usr/share/velmora/assets/velmora-lockup-HASH.svg
LIST
sort -o "$work/expected" "$work/expected"
diff -u "$work/expected" "$work/shapes" >"$work/diff" || fail "contents differ from the layout: $(cat "$work/diff")"

# No maintainer scripts: dpkg alone owns every file, so removing the package leaves nothing.
dpkg-deb -e "$deb" "$work/control"
for script in preinst postinst prerm postrm; do
  [ -e "$work/control/$script" ] && fail "the package has a $script"
done

# The program inside names no path of this build and trusts no certificate of it.
dpkg-deb -x "$deb" "$work/root"
for path in "$build" "$source"; do
  grep -qaF -- "$path" "$work/root/usr/bin/velmora" && fail "the packaged program names $path"
done
if [ -f "$build/catalog/tls/ca.pem" ]; then
  ca_line="$(sed -n 2p "$build/catalog/tls/ca.pem")"
  grep -qaF -- "$ca_line" "$work/root/usr/bin/velmora" && fail "the packaged program carries the local CA"
fi
# A PEM certificate's first line of base64 (a DER SEQUENCE, "MII..."), not merely the marker text
# the certificate reader looks for.
grep -qaE -- '^MII[A-Za-z0-9+/]{61}$' "$work/root/usr/bin/velmora" &&
  fail "the packaged program carries a certificate although no extra CA was given"

finish "package checks passed ($(basename "$deb"))"
