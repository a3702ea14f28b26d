#!/usr/bin/env bash
# The everyday test command: installs what is needed, builds everything in
# build/ (g++, warnings as errors; the benchmarks too, so they never rot
# unbuilt) and runs the whole suite with ctest, its long tests first (their
# ctest COST). That includes the tests labelled "slow" and every fuzz target
# replayed on its seed corpus and regression inputs (label "fuzz-replay").
# The sanitizer builds and the fuzzing runs are a further stage:
# scripts/check.sh.
#
# With QARN_SUITE_LOCK set (CI runs this beside scripts/check.sh) the suite
# waits for that lock file: one suite at a time, as some tests listen on
# fixed host addresses (UDP 127.0.0.1:9123) and some check timing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
echo "=== build (release, g++) ($(date +%T))"
t=$SECONDS
bash scripts/build.sh -DQARN_TESTS=ON -DQARN_BENCH=ON
echo "=== release build took $((SECONDS - t)) s"
echo "=== whole suite ($(date +%T))"
t=$SECONDS
lock=()
[ -n "${QARN_SUITE_LOCK:-}" ] && lock=(flock "$QARN_SUITE_LOCK")
"${lock[@]}" ctest --test-dir build --output-on-failure -j"$(nproc)"
echo "=== whole suite took $((SECONDS - t)) s"
