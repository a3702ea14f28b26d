#!/usr/bin/env bash
# Runs the libFuzzer targets one after another, each for SECONDS (default 25),
# starting from the seeds in fuzz/corpus/<target>/ plus whatever an earlier run
# left in the work directory, and replaying tests/fuzz_regressions/<target>/
# (inputs that once broke it), with the dictionary of the inputs it reads
# (fuzz/dict/). New inputs and any crash go to the work
# directory, never into fuzz/corpus. Prints one summary line per target and
# fails if any target found a problem.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#   FUZZ_BUILD_DIR (default build-fuzz)   where the targets were built
#   FUZZ_WORK_DIR  (default $FUZZ_BUILD_DIR/fuzz-work)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-25}
shift || true
build=$(realpath -m "${FUZZ_BUILD_DIR:-build-fuzz}")
work=$(realpath -m "${FUZZ_WORK_DIR:-$build/fuzz-work}")
targets=("$@")
if ((${#targets[@]} == 0)); then
  for d in "$root"/fuzz/corpus/*/; do
    t=$(basename "$d")
    [ -x "$build/bin/$t" ] && targets+=("$t")
  done
fi

# dictFor TARGET: the dictionary of the text a target reads, if any.
dictFor() {
  case $1 in
    meta_fuzzer | *_request_fuzzer | serve_fuzzer) echo "$root/fuzz/dict/protocol.dict" ;;
    json_*) echo "$root/fuzz/dict/json.dict" ;;
  esac
}

failed=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus"
  log="$work/$t/last.log"
  # Inputs that once broke a target are replayed on every run.
  regressions=()
  [ -d "$root/tests/fuzz_regressions/$t" ] && regressions=("$root/tests/fuzz_regressions/$t")
  dict=$(dictFor "$t")
  options=()
  [ -n "$dict" ] && options+=(-dict="$dict")
  # Paths are absolute: the whole-request target changes its working directory.
  nice -n 10 "$build/bin/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -print_final_stats=1 "${options[@]}" \
    -artifact_prefix="$work/$t/" "$work/$t/corpus" "$root/fuzz/corpus/$t" "${regressions[@]}" >"$log" 2>&1
  rc=$?
  runs=$(grep -o '^Done [0-9]* runs' "$log" | awk '{print $2}')
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' <<<"$last" | awk '{print $2}')
  ft=$(grep -o 'ft: [0-9]*' <<<"$last" | awk '{print $2}')
  corp=$(grep -o 'corp: [0-9]*/[0-9a-zA-Z]*' <<<"$last" | awk '{print $2}')
  if ((rc == 0)); then
    printf '%-24s ok    runs=%-9s cov=%-6s ft=%-6s corp=%s\n' "$t" "${runs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}"
  else
    printf '%-24s FAIL  exit=%s, log %s\n' "$t" "$rc" "$log"
    grep -E 'ERROR|check failed|runtime error|Test unit written' "$log" | head -5
    failed+=("$t")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz targets with findings: ${failed[*]}"
  exit 1
fi
