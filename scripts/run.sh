#!/usr/bin/env bash
# Starts the program built by the dev preset, with the bundled local catalog beside it when the
# build points at that catalog.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$top/build/dev"
exe="$build/src/velmora"
if [ ! -x "$exe" ]; then
  echo "$exe is not built: 'make run' builds it first." >&2
  exit 1
fi

server="$build/tools/catalog-server/velmora-catalog-server"
catalog="$build/catalog"
if [ -x "$server" ] && [ -f "$catalog/demo/catalog.tsv" ] &&
  grep -q 'CATALOG_BASE_URL = "https://localhost:8443"' "$build/generated/settings.hpp"; then
  "$server" --root "$catalog/demo" --cert "$catalog/tls/server.pem" \
    --key "$catalog/tls/server-key.pem" --port 8443 &
  server_pid=$!
  trap 'kill "$server_pid" 2>/dev/null || true' EXIT
fi
"$exe"
