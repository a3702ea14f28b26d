#!/usr/bin/env bash
# Runs the libFuzzer targets, each for SECONDS (default 25) and several at once
# (one per core, fewer where memory is short: each may grow to its RSS limit),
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
#   FUZZ_JOBS      (default: the cores, at most one per 2.5 GiB of memory)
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

rss_mb=2560
jobs=${FUZZ_JOBS:-}
if [ -z "$jobs" ]; then
  jobs=$(nproc)
  mem_mb=$(awk '/^MemTotal:/ {print int($2 / 1024)}' /proc/meminfo 2>/dev/null || echo 0)
  ((mem_mb > 0 && mem_mb / rss_mb < jobs)) && jobs=$((mem_mb / rss_mb))
  ((jobs < 1)) && jobs=1
fi

# fuzzOne TARGET: one run; its summary line goes to $work/TARGET/summary and
# its exit status to $work/TARGET/rc.
fuzzOne() {
  local t=$1 log rc runs last cov ft corp dict
  local -a regressions=() options=()
  mkdir -p "$work/$t/corpus"
  log="$work/$t/last.log"
  # Inputs that once broke a target are replayed on every run.
  [ -d "$root/tests/fuzz_regressions/$t" ] && regressions=("$root/tests/fuzz_regressions/$t")
  dict=$(dictFor "$t")
  [ -n "$dict" ] && options+=(-dict="$dict")
  # Paths are absolute: the whole-request target changes its working directory.
  nice -n 10 "$build/bin/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=$rss_mb -print_final_stats=1 "${options[@]}" \
    -artifact_prefix="$work/$t/" "$work/$t/corpus" "$root/fuzz/corpus/$t" "${regressions[@]}" >"$log" 2>&1
  rc=$?
  runs=$(grep -o '^Done [0-9]* runs' "$log" | awk '{print $2}')
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' <<<"$last" | awk '{print $2}')
  ft=$(grep -o 'ft: [0-9]*' <<<"$last" | awk '{print $2}')
  corp=$(grep -o 'corp: [0-9]*/[0-9a-zA-Z]*' <<<"$last" | awk '{print $2}')
  if ((rc == 0)); then
    printf '%-32s ok    runs=%-9s cov=%-6s ft=%-6s corp=%s\n' "$t" "${runs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}"
  else
    printf '%-32s FAIL  exit=%s, log %s\n' "$t" "$rc" "$log"
    grep -E 'ERROR|check failed|runtime error|Test unit written' "$log" | head -5
  fi >"$work/$t/summary"
  echo "$rc" >"$work/$t/rc"
}

echo "fuzzing ${#targets[@]} targets for ${seconds} s each, $jobs at a time"
running=0
for t in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n
    running=$((running - 1))
  fi
  rm -f "$work/$t/rc"
  fuzzOne "$t" &
  running=$((running + 1))
done
wait

# The summaries in target order, whatever order the runs ended in.
failed=()
for t in "${targets[@]}"; do
  cat "$work/$t/summary" 2>/dev/null || echo "$t: no summary"
  [ "$(cat "$work/$t/rc" 2>/dev/null)" = 0 ] || failed+=("$t")
done
if ((${#failed[@]})); then
  echo "fuzz targets with findings: ${failed[*]}"
  exit 1
fi
