#!/usr/bin/env bash
# The whole suite: the dev build with every test, the same suite under AddressSanitizer+UBSan,
# the threaded tests under ThreadSanitizer, the release build's Debian package, what a release build
# trusts of the local catalog, and a short fuzzing run.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"
jobs="$(nproc)"

step() { printf '\n== %s ==\n' "$*"; }

step "dev build and full suite"
cmake --preset dev
cmake --build --preset dev
ctest --preset dev -j "$jobs"

step "AddressSanitizer + UBSan"
cmake --preset asan
cmake --build --preset asan
ctest --preset asan -j "$jobs"

step "ThreadSanitizer (threaded parts)"
cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan -j "$jobs"

step "release build and its Debian package"
rm -f build/release/velmora_*.deb
cmake --preset release
cmake --build --preset release --target package
tests/package/package_test.sh build/release/velmora_*.deb "$top/build/release" "$top"

step "release build: extra CA for the catalog host only"
tests/release/extra_ca_test.sh "$top" "$top/build/dev/tools/catalog-server/velmora-catalog-server" \
  "$top/build/dev/catalog" "$top/build/dev/release-extra-ca"

step "fuzzing"
scripts/fuzz.sh "${VELMORA_FUZZ_SECONDS:-20}"
