#!/usr/bin/env bash
# clang-tidy (the checks of .clang-tidy) over the program's own sources, from a build's compile
# database. Any finding fails.
#   tidy.sh [BUILD_DIR]   (default: build/dev)
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$top/build/dev}"
[ -f "$build/compile_commands.json" ] || { echo "no compile database in $build" >&2; exit 1; }
# Tests, benchmarks and fuzz targets are left out: the checks are for what ships and what serves it.
run-clang-tidy-19 -p "$build" -quiet -j "$(nproc)" "^$top/(src|platform|tools)/"
