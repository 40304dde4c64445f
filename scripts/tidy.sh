#!/usr/bin/env bash
# clang-tidy (the checks of .clang-tidy) over the program's own sources, from the compile database
# of a g++ build. Any finding fails.
#   tidy.sh [BUILD_DIR]   (default: build/dev)
# Tests, the test hosts under platform/*/testing, benchmarks and fuzz targets are left out: the
# checks are for what ships and what serves it, and the tests would triple the time the step takes.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$top/build/dev}"
[ -f "$build/compile_commands.json" ] || {
  echo "no compile database in $build (configure the dev preset first)" >&2
  exit 1
}
# Only the pinned version decides: another one enables other checks under the same names.
tidy=$(command -v run-clang-tidy-19) || {
  echo "run-clang-tidy-19 is missing (scripts/setup.sh installs clang-tidy-19)" >&2
  exit 1
}
# The database is g++'s: clang does not know some of its warning flags, and must not fail on them.
"$tidy" -p "$build" -quiet -j "$(nproc)" -clang-tidy-binary "$(command -v clang-tidy-19)" \
  -extra-arg=-Wno-unknown-warning-option "^$top/(src|tools|platform/[^/]+/(src|include))/"
