#!/usr/bin/env bash
# Starts the program built by the dev preset.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exe="$top/build/dev/src/velmora"
if [ ! -x "$exe" ]; then
  echo "Velmora has no window yet: there is nothing to run. 'make test' builds and tests what exists."
  exit 0
fi
exec "$exe"
