#!/usr/bin/env bash
# Configures and builds into build/ (the worker lands at build/bin/qarn-worker).
#
#   scripts/build.sh [CMAKE_OPTION...]       every target
#   QARN_TARGETS="a b" scripts/build.sh ...  only those targets
#   QARN_BUILD_NICE=N                         compile at that niceness (CI: 10)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQARN_WERROR=ON "$@" >/dev/null
targets=()
for t in ${QARN_TARGETS:-}; do targets+=(--target "$t"); done
nice -n "${QARN_BUILD_NICE:-0}" cmake --build build "${targets[@]}"
