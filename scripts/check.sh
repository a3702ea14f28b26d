#!/usr/bin/env bash
# The checking stage that CI runs beside scripts/test.sh:
#   1. one clang 14 build with ASan + UBSan and warnings as errors, which
#      serves both the whole suite and the libFuzzer targets;
#      beside it, at low priority, the TSan build of the threaded tests;
#   2. then, side by side: the whole suite under ASan + UBSan, and each fuzz
#      target for FUZZ_SECONDS (default 30) on its seed corpus, as many at once
#      as cores and memory allow (scripts/fuzz.sh, at low priority);
#   3. the threaded tests (ctest label "threads") under TSan, once the ASan
#      suite is done.
# The suite's long tests start first (their ctest COST) and its tail of a few
# long tests leaves most cores to the fuzzers. The fuzzers' output and the
# TSan build's are kept in files and printed after the suites,
# each part with its time; any part that fails fails the script, after every
# part has run and been printed. Each build has its own directory:
# build-asan, build-tsan. With QARN_SUITE_LOCK set, each suite waits for that
# lock file, as in scripts/test.sh.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
bash scripts/setup.sh checks || exit 1

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
lock=()
[ -n "${QARN_SUITE_LOCK:-}" ] && lock=(flock "$QARN_SUITE_LOCK")
stage() { echo "=== $* ($(date +%T))"; }
failed=()
took() {  # took NAME SECONDS STATUS: the part's time, and its failure noted
  if (($3 == 0)); then
    echo "=== $1 took $2 s"
  else
    echo "=== $1 FAILED (exit $3) after $2 s"
    failed+=("$1")
  fi
}
configure() {  # configure DIR ARGS...: quiet unless it fails
  local dir=$1
  shift
  mkdir -p "$dir"
  cmake -S . -B "$dir" -G Ninja -DQARN_WERROR=ON "$@" >"$dir/configure.log" 2>&1 || {
    cat "$dir/configure.log"
    return 1
  }
}
# The checking builds compile at -O1 with line tables only: quick to build,
# fast enough to run, and sanitizer reports still name file and line.
clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release
  "-DCMAKE_C_FLAGS_RELEASE=-O1 -gline-tables-only" "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -gline-tables-only")

# The TSan build of the threaded tests starts first, in the background at low
# priority and with half the jobs: it is done by the time the fuzzers start,
# so they need not share the cores with it.
mkdir -p build-tsan
tsan_log=build-tsan/build.log
tsan_start=$SECONDS
{
  configure build-tsan "${clang[@]}" -DQARN_SANITIZE=thread &&
    nice -n $((${QARN_BUILD_NICE:-0} + 5)) cmake --build build-tsan --target threads_tests -- -j"$(((jobs + 1) / 2))"
  rc=$?
  echo $((SECONDS - tsan_start)) >build-tsan/build.seconds
  exit $rc
} >"$tsan_log" 2>&1 &
tsan_pid=$!

# One clang build serves the whole suite under ASan + UBSan (warnings as
# errors) and the fuzz targets: QARN_FUZZ adds the coverage instrumentation
# to the same sanitized libraries, so they are compiled once for both.
stage "build with ASan + UBSan (clang), fuzz targets"
t=$SECONDS
configure build-asan "${clang[@]}" -DQARN_SANITIZE=address,undefined -DQARN_FUZZ=ON &&
  nice -n "${QARN_BUILD_NICE:-0}" cmake --build build-asan -- -j"$jobs"
rc=$?
took "ASan + UBSan build" $((SECONDS - t)) $rc
if ((rc != 0)); then
  wait $tsan_pid
  exit 1
fi

# Beside the suite: the fuzzers (at low priority, as scripts/fuzz.sh runs them).
fuzz_log=build-asan/fuzz.log
fuzz_start=$SECONDS
{
  FUZZ_BUILD_DIR=build-asan FUZZ_WORK_DIR=build-asan/fuzz-work bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
  rc=$?
  echo $((SECONDS - fuzz_start)) >build-asan/fuzz.seconds
  exit $rc
} >"$fuzz_log" 2>&1 &
fuzz_pid=$!

stage "whole suite under ASan + UBSan"
t=$SECONDS
"${lock[@]}" ctest --test-dir build-asan --output-on-failure -j"$jobs"
rc=$?
took "whole suite under ASan + UBSan" $((SECONDS - t)) $rc

stage "TSan build of the threaded tests (beside the ASan build)"
wait $tsan_pid
rc=$?
((rc == 0)) || cat "$tsan_log"
tail -n 1 "$tsan_log"
took "TSan build" "$(cat build-tsan/build.seconds 2>/dev/null || echo $((SECONDS - tsan_start)))" $rc
if ((rc == 0)); then
  stage "threaded tests under TSan"
  t=$SECONDS
  "${lock[@]}" ctest --test-dir build-tsan -L threads --output-on-failure -j"$jobs"
  rc=$?
  took "threaded tests under TSan" $((SECONDS - t)) $rc
fi

stage "fuzz targets (beside the suites)"
wait $fuzz_pid
rc=$?
cat "$fuzz_log"
took "fuzzing" "$(cat build-asan/fuzz.seconds 2>/dev/null || echo $((SECONDS - fuzz_start)))" $rc

if ((${#failed[@]})); then
  echo "=== failed: ${failed[*]}"
  exit 1
fi
