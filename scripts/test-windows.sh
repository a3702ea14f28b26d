#!/usr/bin/env bash
# The Windows x86-64 build and its tests under Wine: installs the cross
# toolchain and its libraries (scripts/setup-windows.sh, cached outside the
# clone), cross-builds build-windows/ with warnings as errors, and runs every
# test binary that is portable under one persistent Wine server. A binary's
# failure fails the script; its output is shown.
#
#   scripts/test-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-windows.sh

# Test binaries that build and run on Windows. The rest still assume POSIX
# (see docs/windows.md) and are not built here.
tests=(
  base64_test bytes_test io_test json_reader_test crypto_test
  platform_background_test platform_buffered_test platform_host_file_test platform_net_interfaces_test
  platform_os_error_test platform_packet_socket_test platform_path_test platform_process_test
  encrypt_artifact_format_test encrypt_artifact_reader_test encrypt_encryptor_test encrypt_key_wrapping_test
  encrypt_keystore_file_test encrypt_wrapped_dek_test
  worker_broken_stdout_test worker_encode_process_test worker_encode_test worker_frame_test
  worker_generate_keystore_test worker_process_test worker_public_keys_test worker_serve_test
  worker_services_output_test worker_sign_data_test worker_signing_body_test worker_stray_stdout_test
  cli_body_builder_test cli_call_test cli_seal_open_test cli_sign_verify_test
  vectors_wycheproof_test
)

build=build-windows
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DQARN_WERROR=ON \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
rm -f "$build.configure.log"
cmake --build "$build" --target qarn-worker qarn serve_fuzzer_replay "${tests[@]}" -- -j"$(nproc)"

export WINEPREFIX=$PWD/$build/wineprefix WINEDEBUG=-all
# One server for every run: a process then starts in under a second instead
# of five to nine.
mkdir -p "$WINEPREFIX"  # filled by the first run (about 40 s)
wineserver -p
trap 'wineserver -k || true' EXIT

failed=()
start=$(date +%s)
run() {  # run NAME ARGS...: one Windows program, its output kept unless it passes
  local name=$1 log
  shift
  log=$(mktemp)
  if wine "$build/bin/$name.exe" "$@" >"$log" 2>&1; then
    echo "passed  $name: $(grep -a -o '[0-9]* tests\? ran\|PASSED.*' "$log" | tail -1)"
  else
    echo "FAILED  $name"
    cat "$log"
    failed+=("$name")
  fi
  rm -f "$log"
}
for t in "${tests[@]}"; do run "$t" --gtest_brief=1; done
run serve_fuzzer_replay fuzz/corpus/serve_fuzzer
echo "Windows tests under Wine: ${#failed[@]} of $((${#tests[@]} + 1)) programs failed, $(($(date +%s) - start)) s"
[ ${#failed[@]} -eq 0 ]
