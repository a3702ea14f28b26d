#!/usr/bin/env bash
# Installs the Windows x86-64 cross toolchain and builds the two libraries the
# Windows build links that Debian does not ship for MinGW: a static libcrypto
# from Debian's OpenSSL source package and GoogleTest from /usr/src/googletest.
# Runs as root (or with sudo for the package step).
#
#   scripts/setup-windows.sh
#
# The built prefixes go to a cache outside the clone, keyed by version:
#   ${QARN_WINDOWS_DEPS:-/var/cache/qarn-windows}/openssl-<version>
#   ${QARN_WINDOWS_DEPS:-/var/cache/qarn-windows}/googletest-<version>
# A prefix that is complete (its stamp matches the recipe below) is not built
# again. The versions are pinned in cmake/mingw-w64-x86_64.cmake.
#
# The OpenSSL source is fetched with a private deb-src list, package lists and
# archive cache in a temporary directory; the machine's apt configuration and
# lists are left as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
toolchain=$root/cmake/mingw-w64-x86_64.cmake

pinned() {
  sed -n "s/^set($1 \"\\(.*\\)\")\$/\\1/p" "$toolchain"
}
openssl_version=$(pinned QARN_WINDOWS_OPENSSL_VERSION)
gtest_version=$(pinned QARN_WINDOWS_GOOGLETEST_VERSION)
[ -n "$openssl_version" ] && [ -n "$gtest_version" ] || {
  echo "setup-windows.sh: no pinned versions in $toolchain" >&2; exit 1; }
deps=${QARN_WINDOWS_DEPS:-/var/cache/qarn-windows}
openssl_prefix=$deps/openssl-${openssl_version//\~/_}
gtest_prefix=$deps/googletest-${gtest_version//\~/_}
jobs=${QARN_WINDOWS_JOBS:-2}
triple=x86_64-w64-mingw32

# --- packages ---------------------------------------------------------------
# dpkg-dev unpacks the source package; perl and make run OpenSSL's build;
# googletest is the source tree built for MinGW; the -dev packages are the
# header-only libraries, used as they are.
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64
  dpkg-dev make perl xz-utils cmake ninja-build googletest
  libexpected-dev rapidjson-dev libmsgpack-cxx-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
mkdir -p "$deps"

# --- libcrypto --------------------------------------------------------------
# Only what the programs use: SHA-256, SHA-1, HKDF, ChaCha20-Poly1305,
# AES-GCM, RSA (OAEP, PKCS#1 v1.5 signatures), EC keys (recognised and
# refused), the PEM/DER encoders and decoders, and the OS random source.
# No DLL, no loadable modules or engines, no legacy provider, no tests or apps.
# OPENSSLDIR is set to a directory only administrators can write: the default
# would derive it from the (Unix) install prefix, which Windows resolves as a
# path under C:\ that any user may create, and from which libcrypto would
# load its configuration.
openssl_options=(no-shared no-module no-engine no-legacy no-tests
  no-dso no-ui-console
  no-aria no-bf no-blake2 no-camellia no-cast no-cmac no-cms no-comp no-ct
  no-des no-dh no-dsa no-ec2m no-gost no-idea no-md4 no-mdc2 no-ocb no-ocsp
  no-rc2 no-rc4 no-rc5 no-rmd160 no-scrypt no-seed no-siphash no-siv no-sm2
  no-sm3 no-sm4 no-srp no-srtp no-ts no-whirlpool no-psk no-ssl no-dtls
  no-ssl-trace no-ktls no-async)
openssl_recipe="mingw64 ${openssl_options[*]} openssldir=C:/Program Files/Common Files/SSL"

build_openssl() {
  local work upstream t0
  t0=$(date +%s)
  work=$(mktemp -d "$deps/.openssl-build.XXXXXX")
  mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/parts" "$work/src"
  # apt drops privileges to _apt for downloads, so that user writes the source
  # directory and reads the rest.
  chmod 755 "$work"
  if id _apt >/dev/null 2>&1; then chown _apt "$work/src"; fi
  cat > "$work/apt/sources.list" <<LIST
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
LIST
  local apt=(apt-get -q -o "Dir::Etc::SourceList=$work/apt/sources.list"
    -o "Dir::Etc::SourceParts=$work/apt/parts" -o "Dir::State::Lists=$work/apt/lists"
    -o "Dir::Cache=$work/apt/cache" -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=")
  "${apt[@]}" update
  (cd "$work/src" && "${apt[@]}" source --download-only "openssl=$openssl_version")
  (cd "$work/src" && dpkg-source -x ./openssl_*.dsc tree >/dev/null)
  upstream=$work/src/tree
  echo "setup-windows.sh: building libcrypto $openssl_version for $triple"
  # The compiler's warnings about OpenSSL's own code go to a log that is
  # shown only when the build fails.
  if ! (
    cd "$upstream" &&
      export CC=$triple-gcc-posix AR=$triple-gcc-ar-posix RANLIB=$triple-gcc-ranlib-posix RC=$triple-windres &&
      nice -n 10 ./Configure mingw64 "${openssl_options[@]}" \
        --prefix="$openssl_prefix.tmp" --libdir=lib "--openssldir=C:/Program Files/Common Files/SSL" &&
      nice -n 10 make -j"$jobs" build_generated &&
      nice -n 10 make -j"$jobs" libcrypto.a
  ) > "$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log" >&2
    echo "setup-windows.sh: the libcrypto build failed; the whole log is $work/build.log" >&2
    exit 1
  fi
  rm -rf "$openssl_prefix.tmp"
  mkdir -p "$openssl_prefix.tmp/include/openssl" "$openssl_prefix.tmp/lib"
  cp "$upstream"/include/openssl/*.h "$openssl_prefix.tmp/include/openssl/"
  cp "$upstream/libcrypto.a" "$openssl_prefix.tmp/lib/"
  cp "$upstream/LICENSE.txt" "$openssl_prefix.tmp/"
  printf '%s\n' "$openssl_recipe" > "$openssl_prefix.tmp/.qarn-recipe"
  rm -rf "$openssl_prefix"
  mv "$openssl_prefix.tmp" "$openssl_prefix"
  rm -rf "$work"
  echo "setup-windows.sh: libcrypto built in $(( $(date +%s) - t0 )) s: $openssl_prefix"
}

if [ -f "$openssl_prefix/.qarn-recipe" ] && [ "$(cat "$openssl_prefix/.qarn-recipe")" = "$openssl_recipe" ]; then
  echo "setup-windows.sh: libcrypto $openssl_version cached in $openssl_prefix"
else
  build_openssl
fi

# --- header-only libraries ---------------------------------------------------
# tl::expected, RapidJSON and msgpack-cxx are plain C++ headers that work for
# any target; the cross build sees them through links in a directory of their
# own, never through the build machine's /usr/include (whose C headers are
# glibc's).
headers=$deps/headers/include
mkdir -p "$headers"
for h in tl rapidjson msgpack msgpack.hpp; do
  if [ -e "/usr/include/$h" ]; then ln -sfn "/usr/include/$h" "$headers/$h"; fi
done

# --- GoogleTest -------------------------------------------------------------
installed_gtest=$(dpkg-query -W -f='${Version}' googletest)
if [ "$installed_gtest" != "$gtest_version" ]; then
  echo "setup-windows.sh: /usr/src/googletest is $installed_gtest, the pin is $gtest_version;" \
    "update QARN_WINDOWS_GOOGLETEST_VERSION in $toolchain" >&2
  exit 1
fi
gtest_recipe="googletest $gtest_version static Release staged"
if [ -f "$gtest_prefix/.qarn-recipe" ] && [ "$(cat "$gtest_prefix/.qarn-recipe")" = "$gtest_recipe" ]; then
  echo "setup-windows.sh: GoogleTest $gtest_version cached in $gtest_prefix"
else
  t0=$(date +%s)
  work=$(mktemp -d "$deps/.googletest-build.XXXXXX")
  if ! {
    nice -n 10 cmake -S /usr/src/googletest -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=$triple-gcc-posix -DCMAKE_CXX_COMPILER=$triple-g++-posix \
      -DCMAKE_AR=/usr/bin/$triple-gcc-ar-posix -DCMAKE_RANLIB=/usr/bin/$triple-gcc-ranlib-posix \
      -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$gtest_prefix" &&
      nice -n 10 cmake --build "$work" -- -j"$jobs" &&
      DESTDIR="$work/stage" cmake --install "$work"
  } > "$work.log" 2>&1; then
    tail -n 40 "$work.log" >&2
    echo "setup-windows.sh: the GoogleTest build failed; the whole log is $work.log" >&2
    exit 1
  fi
  rm -f "$work.log"
  # Staged with DESTDIR so the pkg-config files name the final prefix.
  printf '%s\n' "$gtest_recipe" > "$work/stage$gtest_prefix/.qarn-recipe"
  rm -rf "$gtest_prefix"
  mv "$work/stage$gtest_prefix" "$gtest_prefix"
  rm -rf "$work"
  echo "setup-windows.sh: GoogleTest built in $(( $(date +%s) - t0 )) s: $gtest_prefix"
fi
