# Shared by the bench scripts: installs the packages, configures and builds
# build-bench/ (RelWithDebInfo, the project's default optimised configuration,
# with -DQARN_BENCH=ON) and builds the targets given as arguments.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QARN_BENCH_BUILD:-$ROOT/build-bench}"

bench_build() {
  bash "$ROOT/scripts/setup.sh" bench >/dev/null
  if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DQARN_WERROR=ON -DQARN_BENCH=ON -DQARN_TESTS=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  ninja -C "$BUILD" -j2 "$@" >/dev/null
}
