#!/usr/bin/env bash
# scripts/run.sh with the real local catalog service and a stand-in for the program (it fetches the
# catalog's listing, as the window would): a taken port stops run.sh with its cause before the
# program starts; a free one gives the program a catalog that answers.
#   run_test.sh <run.sh> <catalog server> <catalog folder>
. "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
run_sh="$1"
server="$2"
catalog="$3"
holder=""
trap '[ -n "$holder" ] && kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT

build="$work/build"
mkdir -p "$build/src" "$build/tools/catalog-server" "$build/generated"
ln -s "$server" "$build/tools/catalog-server/velmora-catalog-server"
ln -s "$catalog" "$build/catalog"
echo 'inline constexpr std::string_view CATALOG_BASE_URL = "https://localhost:8443";' \
  >"$build/generated/build_settings.hpp"
cat >"$build/src/velmora" <<PROGRAM
#!/bin/bash
curl -sf --max-time 10 --cacert "$catalog/tls/ca.pem" https://localhost:8443/api/songs >"$work/listing"
echo started >"$work/started"
PROGRAM
chmod +x "$build/src/velmora"

# Port 8443 held by another program: a plain listener, or one that allows sharing the port
# (SO_REUSEPORT, as another catalog server of this user may). If something else on this machine
# holds it already, that is the same case for run.sh.
for share in 0 1; do
  python3 -c '
import socket, sys, time
s = socket.socket()
if sys.argv[1] == "1":
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
try:
    s.bind(("127.0.0.1", 8443)); s.listen()
except OSError:
    pass
print("held", flush=True)
time.sleep(60)' "$share" >"$work/holder.log" &
  holder=$!
  for _ in $(seq 50); do grep -q held "$work/holder.log" && break; sleep 0.1; done
  out="$("$run_sh" "$build" 2>&1)"
  status=$?
  [ "$status" != 0 ] || fail "run.sh succeeded with the catalog's port taken (sharing: $share)"
  grep -q "the local catalog could not start: cannot listen on 127.0.0.1 port 8443: Address already in use" <<<"$out" ||
    fail "run.sh does not name the cause (sharing: $share): $out"
  [ -e "$work/started" ] && fail "the program started although its catalog could not (sharing: $share)"
  kill "$holder"
  wait "$holder" 2>/dev/null
  holder=""
done

# Port free: the program starts with the catalog answering.
if python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 8443))' 2>/dev/null; then
  out="$("$run_sh" "$build" 2>&1)"
  status=$?
  [ "$status" = 0 ] || fail "run.sh failed with the port free: $out"
  [ -e "$work/started" ] || fail "the program did not start"
  grep -q '"songs"\|"id"' "$work/listing" 2>/dev/null || fail "the catalog did not answer the program"
else
  echo "port 8443 is in use on this machine: the free-port case is not run"
fi

finish "run checks passed"
