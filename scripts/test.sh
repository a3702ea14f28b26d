#!/usr/bin/env bash
# The everyday test command: installs what is needed, builds everything in
# build/ (g++, warnings as errors; the benchmarks too, so they never rot
# unbuilt) and runs the whole suite with ctest. That
# includes the tests labelled "slow" and every fuzz target replayed on its
# seed corpus and regression inputs (label "fuzz-replay"). The sanitizer
# builds and the fuzzing runs are a further stage: scripts/check.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
echo "=== build (release, g++) ($(date +%T))"
bash scripts/build.sh -DQARN_TESTS=ON -DQARN_BENCH=ON
echo "=== whole suite ($(date +%T))"
ctest --test-dir build --output-on-failure -j"$(nproc)"
