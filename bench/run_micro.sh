#!/usr/bin/env bash
# Google Benchmark micro-benchmarks of the hot paths (JSON validation and
# request decoding, Base64, sealing and opening artifacts, signing, keystore
# saves). Extra arguments go to every benchmark binary, e.g.
#   bash bench/run_micro.sh --benchmark_filter=Seal
# Results are also written as JSON to build-bench/results/<name>.json.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
benches=()
for src in "$ROOT"/bench/*_bench.cc; do benches+=("$(basename "${src%.cc}")"); done
bench_build "${benches[@]}"
mkdir -p "$BUILD/results"
for b in "${benches[@]}"; do
  echo "== $b"
  "$BUILD/bin/$b" --benchmark_repetitions="${QARN_BENCH_REPS:-3}" --benchmark_report_aggregates_only=true \
    --benchmark_out="$BUILD/results/$b.json" --benchmark_out_format=json "$@"
done
