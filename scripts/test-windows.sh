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

# Every test binary of the Windows build. Tests that are POSIX by nature
# (Unix packet sockets, symbolic links, permission bits) skip themselves
# there; the fault-injection and mount-namespace tests are not built (see
# docs/windows.md).
tests=(
  base64_test bytes_test io_test crypto_test
  json_decode_test json_differential_test json_reader_test json_scan_levels_test json_writer_test
  platform_append_file_test platform_background_test platform_buffered_test platform_deferred_periodic_test platform_host_file_test
  platform_environment_test platform_interrupt_test platform_net_interfaces_test platform_os_error_test platform_packet_socket_test
  platform_path_test platform_process_test
  qarn_native_test
  sign_bundle_test sign_files_test sign_glob_test sign_rsa_signer_test sign_signblock_test
  sign_signer_factory_test sign_verify_test
  encrypt_artifact_format_test encrypt_artifact_reader_test encrypt_encryptor_test encrypt_key_wrapping_test
  encrypt_keystore_file_test encrypt_wrapped_dek_test encrypt_artifact_parallel_test
  env_deployment_test env_environment_test env_ip_address_test env_segments_test env_vendor_tags_test
  worker_broken_stdout_test worker_encode_process_test worker_encode_test worker_frame_test
  worker_generate_keystore_test worker_process_test worker_public_keys_test worker_serve_test
  worker_services_output_test worker_sign_data_test worker_signing_body_test worker_stray_stdout_test
  cli_agent_test cli_body_builder_test cli_call_test cli_conventions_test cli_env_test cli_keygen_test
  cli_seal_open_test cli_sign_verify_test
  vectors_formats_test vectors_known_answer_test vectors_verify_test vectors_wycheproof_test
  hostile_requests_test hostile_large_requests_test
  logs_agent_absent_test logs_line_test logs_liveness_test logs_logger_test
  metrics_codec_chars_test metrics_codec_decoder_test metrics_codec_flat_message_test metrics_codec_wire_test
  metrics_sdk_log_file_writer_test metrics_sdk_log_logger_test
  metrics_sdk_client_test metrics_sdk_collector_test metrics_sdk_config_provider_test metrics_sdk_config_test
  metrics_sdk_metric_test metrics_sdk_multifield_test metrics_sdk_send_loop_test metrics_sdk_transport_test
  metrics_agent_packet_test metrics_client_test metrics_concurrency_test metrics_record_test
  metrics_sender_test metrics_start_test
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

# The first start after the server comes up can stall for seconds: one
# warm-up run of the worker (no input: it exits 2) before the clock starts.
wine "$build/bin/qarn-worker.exe" </dev/null >/dev/null 2>&1 || true

failed=()
passed_tests=0
skipped_tests=0
start=$(date +%s)
# A generous limit per program: a hung run fails instead of stalling the
# whole script (the longest, hostile_requests_test, takes about 3 minutes).
limit=${QARN_WINE_TIMEOUT:-600}
# A program that fails is run once more, and only a second failure counts:
# under Wine a process start has failed with "internal error" and two runs
# hung that passed in every rerun and on Linux (docs/windows.md). Each such
# second run is named in the output and counted in the summary.
retried=()
attempt() {  # attempt LOG NAME ARGS...
  local log=$1 name=$2
  shift 2
  timeout "$limit" wine "$build/bin/$name.exe" "$@" >"$log" 2>&1
}
run() {  # run NAME ARGS...: one Windows program, its output kept unless it passes
  local name=$1 log n
  shift
  log=$(mktemp)
  if ! attempt "$log" "$name" "$@"; then
    echo "again   $name (first run failed or timed out):"
    tail -n 20 "$log"
    retried+=("$name")
    if ! attempt "$log" "$name" "$@"; then
      echo "FAILED  $name"
      cat "$log"
      failed+=("$name")
      rm -f "$log"
      return
    fi
  fi
  echo "passed  $name: $(grep -a -o '[0-9]* tests\? ran\|PASSED.*\|SKIPPED \] [0-9]\+ tests\?' "$log" | tr '\n' ' ' || true)"
  n=$(grep -a -o 'PASSED  \] [0-9]\+' "$log" | grep -o '[0-9]\+$' | tail -1 || true)
  passed_tests=$((passed_tests + ${n:-0}))
  n=$(grep -a -o 'SKIPPED \] [0-9]\+ tests\?' "$log" | grep -o '[0-9]\+' | tail -1 || true)
  skipped_tests=$((skipped_tests + ${n:-0}))
  rm -f "$log"
}
for t in "${tests[@]}"; do run "$t" --gtest_brief=1; done
run serve_fuzzer_replay fuzz/corpus/serve_fuzzer
echo "Windows tests under Wine: ${#failed[@]} of $((${#tests[@]} + 1)) programs failed;" \
  "$passed_tests tests passed, $skipped_tests skipped; ${#retried[@]} run twice (${retried[*]:-none});" \
  "$(($(date +%s) - start)) s"
[ ${#failed[@]} -eq 0 ]
