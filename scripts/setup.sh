#!/usr/bin/env bash
# Installs the Debian 12 packages a task needs. Runs as root (or with sudo).
#
#   scripts/setup.sh [build|test|checks|bench]...   (default: test)
#
#   build   compilers, CMake, Ninja, lld (the release link order) and the
#           libraries the programs link
#           (qarn: protobuf for log batches, prometheus-cpp for its page)
#   test    build + GoogleTest, the reference decoders the tests use and the
#           Prometheus server and promtool the page is tested against
#   checks  test + clang and its sanitizer runtimes (sanitizer and fuzz stage)
#   bench   test + Google Benchmark, the peers the benchmarks run against and
#           the tools that time and profile them
set -euo pipefail
build=(build-essential cmake ninja-build lld libssl-dev openssl libexpected-dev
  libprotobuf-dev protobuf-compiler prometheus-cpp-dev)
test=("${build[@]}" libgtest-dev libgmock-dev rapidjson-dev time python3
  libmsgpack-cxx-dev prometheus libbenchmark-dev)
checks=("${test[@]}" clang libclang-rt-14-dev)
bench=("${test[@]}" hyperfine age jq openssh-client ltrace valgrind)

packages=()
for group in "${@:-test}"; do
  case $group in
    build) packages+=("${build[@]}") ;;
    test) packages+=("${test[@]}") ;;
    checks) packages+=("${checks[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    *) echo "setup.sh: unknown group $group" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
