#!/usr/bin/env bash
# Release packages into dist/: the Debian package (qarn-worker and qarn for
# this machine, in /usr/bin, the README in /usr/share/doc/qarn-worker) and
# the Windows x86-64 .zip (qarn-worker.exe, qarn.exe and the README).
# Both executables are stripped. Each comes from a release build of its own
# (build-release/, build-windows-release/) without the test suite.
#
#   scripts/package.sh              both packages
#   scripts/package.sh deb          the Debian package only
#   scripts/package.sh zip          the Windows .zip only
#
# QARN_VERSION sets the packages' version (default: the one in
# cmake/packaging.cmake).
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
case $what in all|deb|zip) ;; *) echo "usage: scripts/package.sh [deb|zip]" >&2; exit 2 ;; esac
jobs=$(nproc)
version=()
[ -n "${QARN_VERSION:-}" ] && version=(-DQARN_VERSION="$QARN_VERSION")
mkdir -p dist

build() {  # build DIR CMAKE-ARGS...: configure and build the two programs
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQARN_TESTS=OFF -DQARN_WERROR=ON \
    "${version[@]}" "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  rm -f "$dir.configure.log"
  cmake --build "$dir" --target qarn-worker qarn -- -j"$jobs"
}

if [ "$what" != zip ]; then
  bash scripts/setup.sh build
  build build-release
  (cd build-release && cpack -G DEB)
fi
if [ "$what" != deb ]; then
  bash scripts/setup-windows.sh
  build build-windows-release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
  (cd build-windows-release && cpack -G ZIP)
fi
rm -rf dist/_CPack_Packages
ls -l dist/
