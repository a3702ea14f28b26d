#!/usr/bin/env bash
# Installs what is needed, builds, and sends one request to qarn-worker: first
# as raw bytes through a pipe, then with the qarn tool.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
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
