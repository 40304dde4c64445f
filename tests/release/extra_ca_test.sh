#!/usr/bin/env bash
# What a release build trusts, seen through the catalog probe built with the release preset's
# settings against the local catalog: without an extra CA the catalog's certificate is refused;
# with the catalog's CA named at build time the catalog loads, yet a redirect to another host that
# the same CA vouches for is still refused.
#   extra_ca_test.sh <source dir> <velmora-catalog-server> <local catalog dir> <trees dir>
# The trees dir keeps one build tree per variant between runs, and the port of the last run when it
# is still free, so a second run rebuilds nothing.
. "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
source="$1"
server="$2"
catalog="$3"
trees="$4"
tls="$catalog/tls"

servers=()
cleanup() {
  for started in "${servers[@]}"; do
    kill "$started" 2>/dev/null && wait "$started" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

for needed in "$server" "$tls/ca.pem" "$tls/server.pem" "$tls/server-key.pem" \
  "$catalog/demo/catalog.tsv"; do
  [ -e "$needed" ] || {
    echo "extra_ca_test.sh: $needed is missing; build the dev preset first." >&2
    exit 1
  }
done

# serve PORT ARGS...: starts the catalog server on PORT (0: any free one) and waits until it
# listens; sets pid and port. Fails with the server's own reason in $work/server.log.
serve() {
  local wanted="$1"
  shift
  "$server" --cert "$tls/server.pem" --key "$tls/server-key.pem" --port "$wanted" "$@" \
    >"$work/server.log" 2>&1 &
  pid=$!
  servers+=("$pid")
  for _ in $(seq 100); do
    port="$(head -n 1 "$work/server.log" |
      grep -oE '^(Serving .* at|Redirecting) https://localhost:[0-9]+' | grep -oE '[0-9]+$')"
    [ -n "$port" ] && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  echo "the server did not listen within 10 seconds" >>"$work/server.log"
  return 1
}
halt() { kill "$1" && wait "$1" 2>/dev/null; }
serve_or_stop() {
  serve "$@" || {
    echo "extra_ca_test.sh: the catalog server could not start: $(cat "$work/server.log")" >&2
    exit 1
  }
}

# The catalog listens before anything is built: its port goes into the build settings.
previous=""
if [ -f "$trees/without-ca/CMakeCache.txt" ]; then
  previous="$(sed -n 's|^VELMORA_CATALOG_BASE_URL:STRING=https://localhost:\([0-9]*\)$|\1|p' \
    "$trees/without-ca/CMakeCache.txt")"
fi
if [ -z "$previous" ] || ! serve "$previous" --root "$catalog/demo"; then
  serve_or_stop 0 --root "$catalog/demo"
fi
catalog_pid="$pid"
base="https://localhost:$port"

# build TREE [CMAKE ARGS...]: the release preset's settings, pointed at the local catalog, building
# the probe alone.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$source}"
fi
build() {
  local tree="$trees/$1"
  shift
  if ! (cd "$source" && cmake --preset release -B "$tree" -DVELMORA_CATALOG_PROBE=ON \
    "-DVELMORA_CATALOG_BASE_URL=$base" "${launcher[@]}" "$@" &&
    cmake --build "$tree" -j "$(nproc)" --target velmora-catalog-probe) >"$work/build.log" 2>&1; then
    cat "$work/build.log"
    echo "extra_ca_test.sh: the release build of the probe in $tree failed" >&2
    exit 1
  fi
}
build without-ca -DVELMORA_EXTRA_CA_FILE=
build with-ca "-DVELMORA_EXTRA_CA_FILE=$tls/ca.pem"

# probe TREE EXPECTED_LINE EXPECTED_STATUS CASE
probe() {
  local output status
  output="$(timeout 60 "$trees/$1/tests/release/velmora-catalog-probe" 2>"$work/probe.err")"
  status=$?
  echo "$4: $output (exit $status)"
  if [ "$output" != "$2" ] || [ "$status" != "$3" ]; then
    fail "$4: expected '$2' (exit $3), got '$output' (exit $status) $(cat "$work/probe.err")"
  fi
}
untrusted() {
  echo "Could not connect to the song catalog: error sending request for url ($1/api/songs)"
}

# The local CA is in the build only when named: neither in the settings nor in the program without.
ca_line="$(sed -n 2p "$tls/ca.pem")"
grep -qF 'EXTRA_CA_PEM = R"pem()pem";' "$trees/without-ca/generated/build_settings.hpp" ||
  fail "the build without an extra CA has one in its settings"
grep -qF "$ca_line" "$trees/without-ca/tests/release/velmora-catalog-probe" &&
  fail "the probe built without an extra CA holds the local CA"
grep -qF "$ca_line" "$trees/with-ca/tests/release/velmora-catalog-probe" ||
  fail "the probe built with the local CA as its extra CA does not hold it"

probe with-ca "8 songs" 0 "with the catalog's CA"
probe without-ca "$(untrusted "$base")" 1 "without an extra CA"
# The failure above is the certificate's: the catalog was listening all along, under that CA.
kill -0 "$catalog_pid" 2>/dev/null || fail "the catalog server stopped: $(cat "$work/server.log")"
curl -sS -o /dev/null --cacert "$tls/ca.pem" "$base/api/songs" ||
  fail "the catalog at $base does not answer under its own CA"

# The catalog moves: its URL now redirects to the catalog's new place. To localhost the CA still
# vouches; to 127.0.0.1, which the same server certificate names, it does not.
halt "$catalog_pid"
serve_or_stop 0 --root "$catalog/demo"
moved="$port"
curl -sS -o /dev/null --cacert "$tls/ca.pem" "https://127.0.0.1:$moved/api/songs" ||
  fail "the catalog at https://127.0.0.1:$moved does not answer under the local CA"
# redirect TARGET EXPECTED_LINE EXPECTED_STATUS: the catalog's URL answers with TARGET instead.
redirect() {
  serve_or_stop "${base##*:}" --redirect-to "$1"
  probe with-ca "$2" "$3" "with the catalog's CA, redirected to $1"
  halt "$pid"
}
redirect "https://localhost:$moved" "8 songs" 0
redirect "https://127.0.0.1:$moved" "$(untrusted "https://127.0.0.1:$moved")" 1

finish "the release build trusts the extra CA for the catalog host only"
echo "release build: the extra CA is trusted when named, and for the catalog's host only"
