#!/usr/bin/env bash
# Starts the program built by the run preset, with the bundled local catalog beside it when the
# build points at that catalog. A catalog that cannot start stops here, with its reason, rather
# than behind a window whose catalog then fails.
#   run.sh [BUILD_DIR]
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$top/build/run}"
exe="$build/src/velmora"
if [ ! -x "$exe" ]; then
  echo "run.sh: no program at $exe; build it first (make run does)." >&2
  exit 1
fi

server="$build/tools/catalog-server/velmora-catalog-server"
catalog="$build/catalog"
if grep -q 'CATALOG_BASE_URL = "https://localhost:8443"' "$build/generated/build_settings.hpp"; then
  if [ ! -x "$server" ] || [ ! -f "$catalog/demo/catalog.tsv" ]; then
    echo "run.sh: the local catalog was not built ($server, $catalog/demo)." >&2
    exit 1
  fi
  log="$(mktemp)"
  "$server" --root "$catalog/demo" --cert "$catalog/tls/server.pem" \
    --key "$catalog/tls/server-key.pem" --port 8443 >"$log" 2>&1 &
  server_pid=$!
  trap 'kill "$server_pid" 2>/dev/null || true; rm -f "$log"' EXIT
  # The server says "Serving ..." once it listens, or exits with its reason.
  for _ in $(seq 100); do
    grep -q '^Serving ' "$log" && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "run.sh: the local catalog could not start: $(cat "$log")" >&2
      exit 1
    fi
    sleep 0.1
  done
  if ! grep -q '^Serving ' "$log"; then
    echo "run.sh: the local catalog did not start listening within 10 seconds." >&2
    exit 1
  fi
fi
"$exe"
