#!/usr/bin/env bash
# Installs what is needed, builds, and sends requests to qarn-worker: first
# one as raw bytes through a pipe, then with the qarn tool a signed and
# encrypted encode whose artifact is opened again, and a keystore entry.
# Demo keys are generated at run time into a temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
# Only the two programs the demo runs.
QARN_TARGETS="qarn-worker qarn" bash scripts/build.sh -DQARN_TESTS=OFF
bin=build/bin
out=build/demo
mkdir -p "$out"

hex() { od -An -tx1 -v | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }

# frame META BODY writes a frame: 4-byte big-endian length, meta, 4-byte
# big-endian length, body.
be32() { printf '%08x' "$1" | sed 's/../\\x&/g' | xargs -0 printf; }
frame() { be32 "${#1}"; printf '%s' "$1"; be32 "${#2}"; printf '%s' "$2"; }

# show FILE prints a frame field by field.
show() {
  local f=$1 mlen blen
  mlen=$((16#$(head -c4 "$f" | hex | tr -d ' ')))
  blen=$((16#$(tail -c +$((5 + mlen)) "$f" | head -c4 | hex | tr -d ' ')))
  printf '  %s   meta length %d\n' "$(head -c4 "$f" | hex)" "$mlen"
  printf '  %s\n' "$(tail -c +5 "$f" | head -c "$mlen")"
  printf '  %s   body length %d\n' "$(tail -c +$((5 + mlen)) "$f" | head -c4 | hex)" "$blen"
  ((blen > 0)) || return 0
  if [ "$(tail -c +$((9 + mlen)) "$f" | LC_ALL=C tr -d '[:print:]' | wc -c)" -eq 0 ]; then
    printf '  %s\n' "$(tail -c +$((9 + mlen)) "$f")"
  else
    printf '  %s ...\n' "$(tail -c +$((9 + mlen)) "$f" | head -c 32 | hex)"
  fi
}

meta='{"proto":"stdio-ipc","proto_version":1,"type":"request","id":"demo-1","method":"encode","content_type":"application/json"}'
body='{"input_json":"{\"name\":\"demo\"}","encryption":{"enabled":false}}'
frame "$meta" "$body" > "$out/request.bin"

echo "== request frame ($(wc -c < "$out/request.bin") bytes, lengths in hex)"
show "$out/request.bin"
echo
echo "== response frame of $bin/qarn-worker"
status=0
"$bin/qarn-worker" < "$out/request.bin" > "$out/response.bin" || status=$?
show "$out/response.bin"
echo "  worker exit code: $status"
echo
echo "== the same request with qarn call"
echo "   (response meta on stderr, body to $out/body.bin)"
status=0
"$bin/qarn" call encode --id demo-1 \
  --set input_json='{"name":"demo"}' --set encryption.enabled:=false \
  --out "$out/body.bin" || status=$?
echo "qarn exit status: $status (0 ok, 1 error response, 2 failure)"

echo
echo "== a signed and encrypted encode"
keys=$(mktemp -d)
trap 'rm -rf "$keys"' EXIT
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$keys/sign.pem" 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$keys/wrap.pem" 2>/dev/null
openssl pkey -in "$keys/wrap.pem" -pubout -out "$keys/wrap_pub.pem"
echo "   demo keys in $keys: sign.pem (signing), wrap.pem / wrap_pub.pem (wrapping)"
"$bin/qarn" call encode --id demo-2 \
  --set input_json='{"name":"demo"}' \
  --set signing.enabled:=true --set signing.key_path="$keys/sign.pem" --set signing.key_id=7 \
  --set encryption.wrap_key_path="$keys/wrap_pub.pem" --set encryption.key_id:=3 \
  --set encryption.salt=demo-salt \
  --out "$out/artifact.bin"
echo "   artifact: $(wc -c < "$out/artifact.bin") bytes (41 + wrapped key 261 + signed bundle + 16 per chunk)"
echo "   first 32 bytes: $(head -c 32 "$out/artifact.bin" | hex)"
echo
echo "== qarn open with the wrapping private key and the salt"
"$bin/qarn" open --key "$keys/wrap.pem" --salt demo-salt --out "$out/bundle.signed.bin" "$out/artifact.bin"
echo "   signed bundle ($(wc -c < "$out/bundle.signed.bin") bytes):"
hex < "$out/bundle.signed.bin" | fold -w 96 | sed 's/^/     /'
echo
echo
echo "== qarn verify with the signing key's public half"
openssl pkey -in "$keys/sign.pem" -pubout -out "$keys/sign_pub.pem"
"$bin/qarn" verify --pub "$keys/sign_pub.pem" "$out/bundle.signed.bin"
echo
echo "== generate_keystore: key ids 7 and 3 into one keystore, then qarn keystore list"
rm -f "$out/demo.vks"
for id in 7 3; do
  "$bin/qarn" call generate_keystore --id "demo-ks-$id" \
    --set keystore_path="$out/demo.vks" \
    --set encryption.wrap_key_path="$keys/wrap_pub.pem" --set encryption.key_id:="$id"
  echo
done
"$bin/qarn" keystore list "$out/demo.vks"
