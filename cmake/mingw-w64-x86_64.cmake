# Cross-build for Windows x86-64 with Debian's MinGW-w64 g++ (posix-threads
# variant, so std::thread, std::jthread and std::mutex exist) against a static
# libcrypto and GoogleTest built by scripts/setup-windows.sh:
#
#   scripts/setup-windows.sh
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#   cmake --build build-windows
#
# The dependency versions are pinned here; setup-windows.sh reads them from
# this file so the two never disagree.
set(QARN_WINDOWS_OPENSSL_VERSION "3.0.20-1~deb12u2")
set(QARN_WINDOWS_GOOGLETEST_VERSION "1.12.1-0.2")

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QARN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QARN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QARN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QARN_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QARN_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QARN_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# The cache of built dependencies lives outside the clone, keyed by version.
if(DEFINED ENV{QARN_WINDOWS_DEPS})
  set(QARN_WINDOWS_DEPS "$ENV{QARN_WINDOWS_DEPS}")
else()
  set(QARN_WINDOWS_DEPS /var/cache/qarn-windows)
endif()
string(REPLACE "~" "_" _qarn_openssl_key "${QARN_WINDOWS_OPENSSL_VERSION}")
string(REPLACE "~" "_" _qarn_gtest_key "${QARN_WINDOWS_GOOGLETEST_VERSION}")
set(QARN_WINDOWS_OPENSSL_PREFIX ${QARN_WINDOWS_DEPS}/openssl-${_qarn_openssl_key})
set(QARN_WINDOWS_GOOGLETEST_PREFIX ${QARN_WINDOWS_DEPS}/googletest-${_qarn_gtest_key})

# Headers and libraries come from the MinGW sysroot and the cached prefixes
# only, never from the build machine's /usr.
# ${QARN_WINDOWS_DEPS}/headers holds links to the header-only libraries
# (tl::expected, RapidJSON, msgpack-cxx).
set(CMAKE_FIND_ROOT_PATH /usr/${QARN_MINGW_TRIPLE} ${QARN_WINDOWS_OPENSSL_PREFIX}
  ${QARN_WINDOWS_GOOGLETEST_PREFIX} ${QARN_WINDOWS_DEPS}/headers)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The libcrypto prefix holds libcrypto.a and the headers and nothing else;
# naming them directly avoids FindOpenSSL's guesses about MSVC library names.
set(OPENSSL_ROOT_DIR ${QARN_WINDOWS_OPENSSL_PREFIX})
set(OPENSSL_INCLUDE_DIR ${QARN_WINDOWS_OPENSSL_PREFIX}/include CACHE PATH "")
set(OPENSSL_CRYPTO_LIBRARY ${QARN_WINDOWS_OPENSSL_PREFIX}/lib/libcrypto.a CACHE FILEPATH "")
set(GTest_DIR ${QARN_WINDOWS_GOOGLETEST_PREFIX}/lib/cmake/GTest CACHE PATH "")

# Every executable is linked fully statically: Wine (and a bare Windows host)
# has no libstdc++, libgcc or winpthread DLL next to the program, and a test
# binary that misses one exits with code 53 and prints nothing.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test discovery runs the test binaries; with a cross build that has to wait
# until ctest runs them under Wine, not happen at build time.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
find_program(QARN_WINE wine)
if(QARN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QARN_WINE})
endif()
