#!/usr/bin/env bash
# The checking stage that CI runs after scripts/test.sh:
#   1. the whole suite under ASan + UBSan, built with clang 14 and warnings as
#      errors, then each fuzz target (libFuzzer, same build) for FUZZ_SECONDS
#      (default 30) on its seed corpus, several at once (scripts/fuzz.sh);
#   2. the threaded tests (ctest label "threads") under TSan — last, so ctest's
#      closing summary is the last thing printed.
# Each build has its own directory: build-asan, build-tsan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh checks

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
stage() { echo "=== $* ($(date +%T))"; }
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

# One clang build serves the whole suite under ASan + UBSan (warnings as
# errors) and the fuzz targets: QARN_FUZZ adds the coverage instrumentation
# to the same sanitized libraries, so they are compiled once for both.
stage "whole suite under ASan + UBSan (clang), fuzz targets"
configure build-asan "${clang[@]}" -DQARN_SANITIZE=address,undefined -DQARN_FUZZ=ON
cmake --build build-asan -- -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs"
FUZZ_BUILD_DIR=build-asan FUZZ_WORK_DIR=build-asan/fuzz-work bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"

stage "threaded tests under TSan"
configure build-tsan "${clang[@]}" -DQARN_SANITIZE=thread
cmake --build build-tsan --target threads_tests -- -j"$jobs"
ctest --test-dir build-tsan -L threads --output-on-failure -j"$jobs"
