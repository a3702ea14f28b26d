#!/usr/bin/env bash
# qarn seal --out and qarn open --out of one random file beside age -R and
# age -d on the same file, and optionally an earlier qarn build: every
# command in one hyperfine run per round, ROUNDS rounds one after another
# (so a load spike hits all of them), then the peak memory of each once
# (/usr/bin/time -v). Prints the medians of each round and the ratios.
#
#   bench/run_seal_open.sh [BASELINE_QARN]
#   QARN_SEAL_MIB (default 256)   size of the file
#   QARN_SEAL_ROUNDS (default 3)  hyperfine rounds
#   QARN_SEAL_RUNS (default 5)    runs per command and round
#   QARN_BIN (default build-bench/bin/qarn)
set -euo pipefail
source "$(dirname "$0")/common.sh"
baseline=${1:-}
mib=${QARN_SEAL_MIB:-256}
rounds=${QARN_SEAL_ROUNDS:-3}
runs=${QARN_SEAL_RUNS:-5}
qarn=${QARN_BIN:-}
if [ -z "$qarn" ]; then
  bench_build qarn
  qarn=$BUILD/bin/qarn
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c $((mib << 20)) /dev/urandom >plain.bin
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out priv.pem 2>/dev/null
openssl pkey -in priv.pem -pubout -out pub.pem
age-keygen -o age.key 2>/dev/null
age-keygen -y age.key >age.pub
"$qarn" seal --pub pub.pem --key-id 1 --salt s --out plain.art plain.bin
age -R age.pub -o plain.age plain.bin

declare -A cmds=(
  [qarn-seal]="$qarn seal --pub pub.pem --key-id 1 --salt s --out out.art plain.bin"
  [age-seal]="age -R age.pub -o out.age plain.bin"
  [qarn-open]="$qarn open --key priv.pem --salt s --out out.plain plain.art"
  [age-open]="age -d -i age.key -o out.plain2 plain.age"
)
order=(qarn-seal age-seal qarn-open age-open)
if [ -n "$baseline" ]; then
  cmds[base-seal]="$baseline seal --pub pub.pem --key-id 1 --salt s --out out.base plain.bin"
  cmds[base-open]="$baseline open --key priv.pem --salt s --out out.plain3 plain.art"
  order=(qarn-seal base-seal age-seal qarn-open base-open age-open)
fi

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), file ${mib} MiB"
for r in $(seq 1 "$rounds"); do
  args=()
  for n in "${order[@]}"; do args+=(-n "$n" "${cmds[$n]}"); done
  hyperfine -N -w 1 -r "$runs" --export-json "round$r.json" "${args[@]}" >/dev/null 2>&1
  python3 - "round$r.json" "$r" <<'EOF'
import json, sys
res = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
line = "  ".join(f"{k} {v*1000:.0f} ms" for k, v in res.items())
ratios = []
for op in ("seal", "open"):
    if f"qarn-{op}" in res and f"age-{op}" in res:
        ratios.append(f"{op} {res[f'age-{op}'] / res[f'qarn-{op}']:.2f}x age")
    if f"base-{op}" in res:
        ratios.append(f"{op} {res[f'base-{op}'] / res[f'qarn-{op}']:.2f}x before")
print(f"round {sys.argv[2]}: {line}\n         {'  '.join(ratios)}")
EOF
done
echo "peak memory (max RSS):"
for n in "${order[@]}"; do
  rss=$(/usr/bin/time -v ${cmds[$n]} 2>&1 >/dev/null | awk '/Maximum resident/ {print $6}')
  echo "  $n $((rss / 1024)) MiB"
done
