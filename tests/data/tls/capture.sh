#!/usr/bin/env bash
# Captures real TLS handshakes between `openssl s_server` and `openssl s_client
# -msg` on loopback and keeps the hex of every handshake message, one scenario
# a file. Keys and certificates are made in a temporary folder and thrown away;
# only the captured messages are kept. Also refreshes the seed corpora of the
# TLS fuzz targets from the captures.
#
# Line format of <scenario>.txt:
#   <c2s|s2c> <version the message is decoded under: 1.2|1.3> <name> <hex>
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
[ -n "${CAPTURE_KEEP:-}" ] && trap - EXIT
cd "$work"

quiet() { "$@" >/dev/null 2>&1; }

# A small PKI: a CA, an ECDSA and an RSA server certificate, a client certificate.
quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=capture-ca -keyout ca.key -out ca.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
issue() { # name keyopts... ; extra extension file content in $ext
  local name=$1; shift
  quiet openssl req -new -newkey "$@" -nodes -subj "/CN=$name" -keyout "$name.key" -out "$name.csr"
  printf '%s\n' "$ext" > "$name.ext"
  quiet openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile "$name.ext" -out "$name.pem"
}
ext="subjectAltName=DNS:localhost
extendedKeyUsage=serverAuth"
issue server-ec ec -pkeyopt ec_paramgen_curve:P-256
issue server-rsa rsa:2048
ext="extendedKeyUsage=clientAuth"
issue client ec -pkeyopt ec_paramgen_curve:P-256

# A stapled OCSP response for each server certificate, signed by the CA.
touch index.txt
for s in server-ec server-rsa; do
  serial=$(openssl x509 -in "$s.pem" -noout -serial | cut -d= -f2)
  printf 'V\t300101000000Z\t\t%s\tunknown\t/CN=%s\n' "$serial" "$s" >> index.txt
done
for s in server-ec server-rsa; do
  quiet openssl ocsp -issuer ca.pem -cert "$s.pem" -no_nonce -reqout "$s.req"
  quiet openssl ocsp -index index.txt -rsigner ca.pem -rkey ca.key -CA ca.pem \
    -reqin "$s.req" -respout "$s.ocsp" -ndays 2
done

# scenario <name> "<server args>" "<client args>"
scenario() {
  local name=$1 server_args=$2 client_args=$3
  rm -f server.log client.log
  # The server reads its standard input; keep it open for the whole exchange.
  # shellcheck disable=SC2086
  (sleep 6 | exec openssl s_server -accept 127.0.0.1:0 -naccept 1 $server_args) > server.log 2>&1 &
  server_pid=$!
  local port=""
  for _ in $(seq 1 50); do
    port=$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\)$/\1/p' server.log)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { cat server.log; echo "capture: $name: server did not start" >&2; exit 1; }
  # Staying connected for a second lets post-handshake tickets arrive.
  # shellcheck disable=SC2086
  (sleep 1 | timeout 10 openssl s_client -connect "127.0.0.1:$port" -msg $client_args) > client.log 2>&1 || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  python3 - "$name" "$here/$name.txt" client.log <<'EOF'
import re, sys
name, out, log = sys.argv[1], sys.argv[2], sys.argv[3]
HRR = bytes.fromhex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c")
head = re.compile(r"^(<<<|>>>) (\S+ \S+|\?\?\?), Handshake \[length ([0-9a-f]+)\], (\w+)")
lines = open(log).read().splitlines()
msgs, i, tls13 = [], 0, False
while i < len(lines):
    m = head.match(lines[i])
    i += 1
    if not m:
        continue
    hexs = []
    while i < len(lines) and lines[i].startswith("    "):
        hexs.append(lines[i].strip())
        i += 1
    body = bytes.fromhex("".join(hexs))
    assert len(body) == int(m.group(3), 16), (name, m.group(0))
    direction = "c2s" if m.group(1) == ">>>" else "s2c"
    kind = m.group(4)
    is_hrr = kind == "ServerHello" and body[6:38] == HRR
    if is_hrr:
        kind = "HelloRetryRequest"
    if kind == "ServerHello" and m.group(2) == "TLS 1.3":
        tls13 = True
    # Hellos travel in plain records; a TLS 1.3 connection's later messages
    # are read under TLS 1.3.
    version = "1.3" if tls13 and kind not in ("ClientHello", "ServerHello") and not is_hrr else "1.2"
    msgs.append(f"{direction} {version} {kind} {body.hex()}")
if not msgs:
    sys.exit(f"capture: {name}: no handshake messages seen")
with open(out, "w") as f:
    f.write("\n".join(msgs) + "\n")
print(f"{name}: {len(msgs)} messages")
EOF
}

ec="-cert server-ec.pem -key server-ec.key"
rsa="-cert server-rsa.pem -key server-rsa.key"
client_cert="-cert client.pem -key client.key"

scenario tls13_full "-tls1_3 $ec -alpn h2,http/1.1 -status_file server-ec.ocsp -num_tickets 2" \
  "-tls1_3 -servername localhost -alpn h2 -status"
scenario tls13_hrr "-tls1_3 $ec -groups P-384" \
  "-tls1_3 -servername localhost -groups X25519:P-384"
scenario tls13_client_auth "-tls1_3 $rsa -Verify 1 -CAfile ca.pem -num_tickets 1" \
  "-tls1_3 -servername localhost $client_cert"
scenario tls12_ecdhe "-tls1_2 $rsa -status_file server-rsa.ocsp -Verify 1 -CAfile ca.pem" \
  "-tls1_2 -servername localhost -status $client_cert"
scenario tls12_dhe "-tls1_2 $rsa -cipher DHE-RSA-AES128-GCM-SHA256" \
  "-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256 -servername localhost"

# Seed corpora of the fuzz targets: the captured messages as raw bytes.
python3 - "$here" "$root/fuzz/corpus" <<'EOF'
import os, sys, glob
data, corpus = sys.argv[1], sys.argv[2]
bodies_of = {
    "tls_client_hello": ["ClientHello"],
    "tls_server_hello": ["ServerHello", "HelloRetryRequest"],
    "tls_server_extensions": ["EncryptedExtensions"],
    "tls_certificate": ["Certificate", "CertificateStatus", "CompressedCertificate"],
    "tls_key_exchange": ["ServerKeyExchange", "CertificateVerify"],
    "tls_certificate_request": ["CertificateRequest"],
    "tls_new_session_ticket": ["NewSessionTicket"],
}
def put(target, name, blob):
    d = os.path.join(corpus, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(blob)
for path in sorted(glob.glob(os.path.join(data, "*.txt"))):
    scen = os.path.basename(path)[:-4]
    for n, line in enumerate(open(path)):
        direction, version, kind, hexs = line.split()
        msg = bytes.fromhex(hexs)
        tag = f"{scen}_{n:02d}_{kind}"
        v = b"\x03" if version == "1.2" else b"\x04"
        # Whole messages, prefixed by the version they are decoded under.
        put("tls_handshake_message", tag, v + msg)
        # Record payloads: content type byte, version byte, payload.
        put("tls_message_payload", tag, b"\x16" + v + msg)
        for target, kinds in bodies_of.items():
            if kind in kinds:
                put(target, tag, v + msg[4:])
EOF
echo "capture: done"
