# The Debian package of what `cmake --install` lays out: cmake --build --preset release --target package
# Its run-time dependencies come from the libraries the program links (dpkg-shlibdeps), plus the
# CA roots its HTTPS client trusts. No sound server: libpulse talks to PipeWire's as well, and SDL
# plays where there is none.
set(VELMORA_PACKAGE_MAINTAINER "The Velmora developers <velmora@example.org>" CACHE STRING
  "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "The Velmora developers")
set(CPACK_PACKAGE_CONTACT "${VELMORA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ambience player: binaural beats, an ambience tone and lo-fi songs")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}
 Velmora is a desktop ambience player styled as a cassette deck. It plays a binaural beat
 for headphones, a soft ambience tone and lo-fi songs from an online catalog, each with its
 own level, and a sleep timer stops playback.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VELMORA_PROJECT_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
include(CPack)
