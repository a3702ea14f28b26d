#!/usr/bin/env bash
# Configures and builds into build/ (the worker lands at build/bin/qarn-worker).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQARN_WERROR=ON "$@" >/dev/null
cmake --build build
