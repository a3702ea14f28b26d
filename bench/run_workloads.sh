#!/usr/bin/env bash
# Whole-process workloads, each timed with hyperfine against its peer on the
# same input in one sitting, then tabulated by bench/report.py (medians,
# min-max, CPU time, the ratio, peak memory).
#
#   bash bench/run_workloads.sh            # every workload
#   bash bench/run_workloads.sh W0 W4      # some of them
#
# Inputs are prepared once in build-bench/bench-data (about 700 MB).
# QARN_BENCH_RUNS scales the number of timed runs (default 1).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_build qarn-worker qarn

DATA="$BUILD/bench-data"
OUT="$BUILD/results"
mkdir -p "$OUT"
python3 "$ROOT/bench/make_inputs.py" "$DATA"

W="$BUILD/bin/qarn-worker"
Q="$BUILD/bin/qarn"
SCALE="${QARN_BENCH_RUNS:-1}"
SALT=bench-salt
# Mapped files must not be first read inside a timed run.
cat "$DATA"/*.frame "$DATA"/*.bin "$DATA"/*.json "$DATA"/*.b64 >/dev/null

# Artifacts to open, made once per sitting with the binaries under test.
"$Q" seal --pub "$DATA/wrap.pub.pem" --key-id 3 --salt "$SALT" --out "$DATA/big.qarn" "$DATA/big.bin"
age -R "$DATA/age_rsa.pub" -o "$DATA/big.age" "$DATA/big.bin"

# A keystore of 1 000 entries; each W5 run replaces entry 1, so it stays at 1 000.
if [ ! -f "$DATA/keystore.1000" ]; then
  rm -f "$DATA/keystore.bin"
  python3 - "$W" "$DATA" <<'PY'
import json, struct, subprocess, sys
worker, d = sys.argv[1], sys.argv[2]
for i in range(1, 1001):
    meta = json.dumps({"proto": "stdio-ipc", "proto_version": 1, "type": "request", "id": str(i),
                       "method": "generate_keystore", "content_type": "application/json"}).encode()
    body = json.dumps({"keystore_path": d + "/keystore.bin",
                       "encryption": {"wrap_key_path": d + "/wrap.pub.pem", "key_id": i}}).encode()
    frame = struct.pack(">I", len(meta)) + meta + struct.pack(">I", len(body)) + body
    out = subprocess.run([worker], input=frame, capture_output=True, check=True).stdout
    assert b'"status":"ok"' in out, out[:300]
PY
  cp "$DATA/keystore.bin" "$DATA/keystore.1000"
fi
cp "$DATA/keystore.1000" "$DATA/keystore.bin"

# Every worker workload must succeed; a fast error answer would be a wrong figure.
for f in w1 w2 w3 w5; do
  "$W" <"$DATA/$f.frame" >"$OUT/$f.response"
  head -c 300 "$OUT/$f.response" | grep -aq '"status":"ok"' || { echo "$f failed" >&2; exit 1; }
  rm "$OUT/$f.response"
done

# Commands of a few milliseconds are timed by bench/spawn.c (no shell,
# the two sides interleaved run by run): hyperfine subtracts its measured
# shell start-up, which on a loaded machine can exceed a 1 ms command's
# time and leave a median of 0.
SPAWN="$BUILD/spawn"
cc -O2 -o "$SPAWN" "$ROOT/bench/spawn.c"

# peak_rss NAME CMD_NAME CMD PEER_NAME PEER: the largest resident set of three
# runs of each command.
peak_rss() {
  local name=$1
  local -a names=("$2" "$4") cmds=("$3" "$5")
  for i in 0 1; do
    local cmd=${cmds[$i]} peak=0
    for _ in 1 2 3; do
      local kb
      /usr/bin/time -o "$OUT/time.out" -f '%M' sh -c "$cmd" >/dev/null 2>&1
      kb=$(tail -1 "$OUT/time.out")
      ((kb > peak)) && peak=$kb
    done
    printf '%s\t%s\t%s\n' "$name" "${names[$i]}" "$peak" >>"$OUT/$name.mem"
  done
}

# hyperfine_pair NAME RUNS WARMUP CMD_NAME CMD PEER_NAME PEER
hyperfine_pair() {
  local name=$1 runs=$(($2 * SCALE)) warmup=$3
  echo "== $name" >&2
  hyperfine -S sh --style basic --warmup "$warmup" --runs "$runs" --export-json "$OUT/$name.json" \
    -n "$4" "$5" -n "$6" "$7" >&2
  peak_rss "$1" "$4" "$5" "$6" "$7"
}

# spawn_pair NAME RUNS WARMUP CMD_NAME INPUT CMD PEER_NAME INPUT PEER: as
# hyperfine_pair, through spawn; CMD and PEER are programs and arguments
# (several programs separated by " ; "), INPUT their standard input.
spawn_pair() {
  local name=$1 runs=$(($2 * SCALE)) warmup=$3
  echo "== $name" >&2
  "$SPAWN" "$runs" "$warmup" "$OUT/$name.json" "$4" "$5" "$6" "$7" "$8" "$9" >&2
  local in1=$5 in2=$8
  [ "$in1" = - ] && in1=/dev/null
  [ "$in2" = - ] && in2=/dev/null
  # The programs of a command run one after the other here too.
  peak_rss "$1" "$4" "(${6// ; / \&\& }) < $in1" "$7" "(${9// ; / \&\& }) < $in2"
}

workloads=("$@")
[ ${#workloads[@]} -eq 0 ] && workloads=(W0 W1 W2 W3 W4 W5)
cd "$DATA"
for w in "${workloads[@]}"; do
  rm -f "$OUT/$w"*.json "$OUT/$w"*.mem
  case $w in
    W0) spawn_pair W0 400 40 worker w0.frame "$W" true w0.frame /bin/true ;;
    W1)
      spawn_pair W1 200 20 worker w1.frame "$W" "openssl + age" - \
        "openssl dgst -sha256 -sign sign.pem one_kib.json ; age -R age_rsa.pub one_kib.json"
      ;;
    W2) hyperfine_pair W2 5 1 worker "$W < w2.frame" jq "jq empty doc.json" ;;
    W3) hyperfine_pair W3 10 2 worker "$W < w3.frame" openssl "base64 -d data.b64 | openssl dgst -sha256 -sign sign.pem" ;;
    W4)
      hyperfine_pair W4-seal 5 1 "qarn seal" "$Q seal --pub wrap.pub.pem --key-id 3 --salt $SALT big.bin" \
        "age" "age -R age_rsa.pub big.bin"
      hyperfine_pair W4-open 5 1 "qarn open" "$Q open --key wrap.pem --salt $SALT big.qarn" \
        "age -d" "age -d -i age_rsa big.age"
      ;;
    W5) hyperfine_pair W5 100 10 worker "$W < w5.frame" "worker W0" "$W < w0.frame" ;;
    *) echo "unknown workload $w" >&2; exit 2 ;;
  esac
done
python3 "$ROOT/bench/report.py" "$OUT" "$DATA"
