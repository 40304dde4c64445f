#!/usr/bin/env bash
# Makes a certificate authority of our own and a server certificate it signed for this machine
# (localhost, 127.0.0.1, ::1). The keys never leave the output folder, which is in the build tree.
#   make-certs.sh OUT_DIR [NAME]
set -euo pipefail
out="$1"
name="${2:-Velmora local catalog}"
mkdir -p "$out"
cd "$out"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
  -subj "/CN=$name CA" -keyout ca-key.pem -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null

cat >"$tmp/server.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
EXT
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -subj "/CN=localhost" -keyout server-key.pem -out "$tmp/server.csr" 2>/dev/null
openssl x509 -req -in "$tmp/server.csr" -CA ca.pem -CAkey ca-key.pem -CAcreateserial \
  -days 825 -extfile "$tmp/server.ext" -out server.pem 2>/dev/null
rm -f ca.srl
chmod 600 ca-key.pem server-key.pem
