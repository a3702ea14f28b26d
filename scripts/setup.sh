#!/usr/bin/env bash
# Installs every Debian 12 package the project needs. Runs as root (or with sudo).
set -euo pipefail
packages=(
  build-essential cmake ninja-build clang libclang-rt-14-dev
  libssl-dev openssl libexpected-dev
  libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev
  hyperfine age jq time openssh-client python3 ltrace
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
