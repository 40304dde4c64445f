# Every library the build links, found here once, as global targets the folders share. What only
# the tests or the benchmarks use is looked for only when they are built, so a release build needs
# none of it.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)

# velmora_find(<NAME> <pkg-config module>...) makes the target PkgConfig::<NAME>.
macro(velmora_find name)
  pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
endmacro()

velmora_find(FMT fmt)
velmora_find(SIMDJSON simdjson)
velmora_find(SPNG spng)
velmora_find(ICU_UC icu-uc)
velmora_find(GLIB glib-2.0)
velmora_find(GIO gio-2.0)
velmora_find(WEBKIT webkit2gtk-4.1 gtk+-3.0)
# what the window draws with, and what it hands an application that paints over the page
velmora_find(CAIRO cairo)
velmora_find(PULSE libpulse)
velmora_find(SDL2 sdl2)
velmora_find(ALSA alsa)
velmora_find(SNDFILE sndfile)
velmora_find(MPG123 libmpg123)
velmora_find(SOXR soxr)

if(VELMORA_TESTS OR VELMORA_BENCH OR VELMORA_LOCAL_CATALOG)
  velmora_find(HTTPLIB cpp-httplib)
  # the local catalog's fault modes compress on purpose
  velmora_find(ZLIB zlib)
endif()
if(VELMORA_TESTS OR VELMORA_BENCH)
  velmora_find(X11 x11)
endif()
if(VELMORA_TESTS)
  find_package(GTest REQUIRED)
  velmora_find(XTST xtst)
endif()
if(VELMORA_BENCH)
  find_package(benchmark REQUIRED)
endif()
