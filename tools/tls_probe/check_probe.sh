#!/bin/sh
# tls_probe against openssl s_server on a free loopback port: a served file
# read with --get (headers and body) arrives whole, with the chain judged
# against the server's certificate as --ca (and a clean close, exit 0); the
# same server without --ca is refused (bad_certificate sent, exit 1). A
# second s_server insists on a client certificate from a test root
# (-Verify 1): --cert/--key pass, without them the server refuses (exit 1),
# and a key that is not the certificate's is a usage error (exit 2).
# Exit 77 (skipped) without openssl, unless CI=true (then failed).
probe=$(realpath "$1")
if ! command -v openssl >/dev/null 2>&1; then
  [ "$CI" = "true" ] && { echo "openssl is not installed"; exit 1; }
  echo "skipped: openssl is not installed"; exit 77
fi
dir=$(mktemp -d) || exit 1
pid=""
pid2=""
cleanup() {
  for p in $pid $pid2; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
cd "$dir" || exit 1
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost" -keyout key.pem -out cert.pem >/dev/null 2>&1 || exit 1
head -c 100000 /dev/urandom > body.bin
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  tries=0
  until python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null; do
    tries=$((tries + 1)); [ $tries -gt 200 ] && { echo "s_server did not start"; exit 1; }
    sleep 0.05
  done
}
port=$(free_port)
openssl s_server -accept "127.0.0.1:$port" -cert cert.pem -key key.pem -WWW -quiet -naccept 3 >/dev/null 2>&1 &
pid=$!
wait_port "$port"
out=$("$probe" --ca cert.pem --name localhost --get /body.bin 127.0.0.1 "$port") || { echo "probe failed: $out"; exit 1; }
echo "$out"
echo "$out" | grep -q '^version=1.2$' || exit 1
echo "$out" | grep -q '^alert=none$' || exit 1
bytes=$(echo "$out" | sed -n 's/^bytes=//p')
[ "$bytes" -gt 100000 ] || { echo "short read"; exit 1; }
refused=$("$probe" --name localhost 127.0.0.1 "$port")
[ $? -eq 1 ] || { echo "an unknown root was accepted"; exit 1; }
echo "$refused" | grep -q '^alert=sent:42$' || { echo "no bad_certificate: $refused"; exit 1; }

{ openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=root \
    -keyout root.key -out root.pem &&
  openssl req -newkey rsa:2048 -nodes -subj /CN=client -keyout client.key -out client.csr &&
  openssl x509 -req -in client.csr -CA root.pem -CAkey root.key -set_serial 2 -days 1 -out client.pem; } \
  >/dev/null 2>&1 || exit 1
port2=$(free_port)
openssl s_server -accept "127.0.0.1:$port2" -cert cert.pem -key key.pem -WWW -quiet -naccept 4 \
  -Verify 1 -CAfile root.pem -verify_return_error >/dev/null 2>&1 &
pid2=$!
wait_port "$port2"
signed=$("$probe" --ca cert.pem --name localhost --cert client.pem --key client.key --get /body.bin 127.0.0.1 "$port2") ||
  { echo "client certificate refused: $signed"; exit 1; }
echo "$signed" | grep -q "^sha256=$(echo "$out" | sed -n 's/^sha256=//p')$" || { echo "other body: $signed"; exit 1; }
anonymous=$("$probe" --ca cert.pem --name localhost 127.0.0.1 "$port2")
[ $? -eq 1 ] || { echo "a server requiring a certificate accepted none"; exit 1; }
echo "$anonymous" | grep -q '^alert=received:' || { echo "no alert from the server: $anonymous"; exit 1; }
"$probe" --ca cert.pem --cert client.pem --key key.pem 127.0.0.1 "$port2" >/dev/null 2>&1
[ $? -eq 2 ] || { echo "a key of another certificate was taken"; exit 1; }
exit 0
