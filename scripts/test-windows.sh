#!/usr/bin/env bash
# The Windows x86-64 build and its tests under Wine: installs the cross
# toolchain and its libraries (scripts/setup-windows.sh, cached outside the
# clone), cross-builds build-windows/ with warnings as errors, and runs every
# test binary that is portable under one persistent Wine server, several at
# once (WINE_JOBS, default: the cores, at most 6; one Wine server serves them
# all and more gain nothing). The longest binaries run first and the longest
# of all in gtest shards, so no one program holds the stage up alone. Each
# run's output goes to its own log; the results are printed in list order
# once all have ended. A binary's failure fails the script; its output is
# shown.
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
  base64_test bytes_test io_test quote_test crypto_test
  json_decode_test json_differential_test json_reader_test json_scan_levels_test json_writer_test
  platform_append_file_test platform_background_test platform_buffered_test platform_deferred_periodic_test platform_host_file_test
  platform_environment_test platform_interrupt_test platform_net_interfaces_test platform_os_error_test platform_packet_socket_test
  platform_helper_thread_test platform_watched_word_test platform_path_test platform_per_thread_test platform_process_test
  qarn_native_test
  sign_bundle_test sign_files_test sign_following_hasher_test sign_glob_test sign_rsa_signer_test sign_signblock_test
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
  metrics_sdk_metric_test metrics_sdk_multifield_test metrics_sdk_send_loop_test metrics_sdk_series_test metrics_sdk_transport_test
  metrics_agent_packet_test metrics_client_test metrics_concurrency_test metrics_record_test
  metrics_sender_test metrics_start_test
)

build=build-windows
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DQARN_WERROR=ON \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
rm -f "$build.configure.log"
t=$SECONDS
echo "=== cross-build ($(date +%T))"
nice -n "${QARN_BUILD_NICE:-0}" cmake --build "$build" --target qarn-worker qarn serve_fuzzer_replay "${tests[@]}" -- -j"$(nproc)"
echo "=== cross-build took $((SECONDS - t)) s"

export WINEPREFIX=$PWD/$build/wineprefix WINEDEBUG=-all
# One server for every run: a process then starts in under a second instead
# of five to nine.
mkdir -p "$WINEPREFIX"  # filled by the first run (about 40 s)
wineserver -p
trap 'wineserver -k || true' EXIT

# The first start after the server comes up can stall for seconds: one
# warm-up run of the worker (no input: it exits 2) before the clock starts.
wine "$build/bin/qarn-worker.exe" </dev/null >/dev/null 2>&1 || true

echo "=== tests under Wine ($(date +%T))"
start=$(date +%s)
# A limit per program: a hung run fails (and is run once more) instead of
# stalling the whole script. The longest run takes 16 s on 2 cores (a shard
# of hostile_requests_test), so two minutes leave ample room and a hang
# costs two minutes, not ten.
limit=${QARN_WINE_TIMEOUT:-120}
jobs=${WINE_JOBS:-$(nproc)}
((jobs > 6)) && jobs=6
# The programs that take longest under Wine (on 15 cores: hostile_requests_test
# 70 s in one piece, cli_sign_verify_test 20 s, the other process tests 5 to
# 12 s) start first; shardsOf NAME is how many gtest shards a program is run
# in, each a process of its own.
first=(hostile_requests_test cli_sign_verify_test cli_conventions_test cli_call_test cli_seal_open_test
  worker_process_test worker_encode_process_test cli_keygen_test worker_sign_data_test worker_services_output_test
  hostile_large_requests_test worker_generate_keystore_test encrypt_keystore_file_test)
shardsOf() {
  case $1 in
    hostile_requests_test) echo 4 ;;
    cli_sign_verify_test) echo 2 ;;
    *) echo 1 ;;
  esac
}
ordered=()
for t in "${first[@]}"; do
  [[ " ${tests[*]} " == *" $t "* ]] && ordered+=("$t")
done
for t in "${tests[@]}"; do
  [[ " ${first[*]} " == *" $t "* ]] || ordered+=("$t")
done

runs=$build/wine-runs
rm -rf "$runs"
mkdir -p "$runs"
# A program that fails is run once more, and only a second failure counts:
# under Wine a process start has failed with "internal error" and two runs
# hung that passed in every rerun and on Linux (docs/windows.md). Each such
# second run is named in the output and counted in the summary.
# A run passes when it exits 0 and no exception reached Wine: a program that
# crashes is stopped by Wine's debugger, and the exit status it leaves can be
# 0. A test program must also have printed GoogleTest's closing PASSED line.
attempt() {  # attempt LOG NAME ARGS... (the shard, if any, in the environment)
  local log=$1 name=$2
  shift 2
  timeout "$limit" wine "$build/bin/$name.exe" "$@" >"$log" 2>&1 || return 1
  ! grep -a -q '^wine: Unhandled\|^Unhandled exception' "$log" || return 1
  [[ $name != *_test ]] || grep -a -q '^\[  PASSED  \] [0-9]' "$log"
}
# runOne ID NAME ARGS...: one Windows program, in the background. What to
# print goes to $runs/ID.out; ID.passed and ID.skipped hold its counts, and
# ID.retried and ID.failed mark a second run and a failure.
runOne() {
  local id=$1 name=$2 log n began=$SECONDS
  shift 2
  log=$runs/$id.log
  if ! attempt "$log" "$name" "$@"; then
    { echo "again   $id (first run failed or timed out):"; tail -n 20 "$log"; } >>"$runs/$id.out"
    touch "$runs/$id.retried"
    if ! attempt "$log" "$name" "$@"; then
      { echo "FAILED  $id"; cat "$log"; } >>"$runs/$id.out"
      touch "$runs/$id.failed"
      return
    fi
  fi
  echo "passed  $id ($((SECONDS - began)) s): $(grep -a -o '[0-9]* tests\? ran\|PASSED.*\|SKIPPED \] [0-9]\+ tests\?' "$log" | tr '\n' ' ' || true)" \
    >>"$runs/$id.out"
  n=$(grep -a -o 'PASSED  \] [0-9]\+' "$log" | grep -o '[0-9]\+$' | tail -1 || true)
  echo "${n:-0}" >"$runs/$id.passed"
  n=$(grep -a -o 'SKIPPED \] [0-9]\+ tests\?' "$log" | grep -o '[0-9]\+' | tail -1 || true)
  echo "${n:-0}" >"$runs/$id.skipped"
}
ids=()
running=0
launch() {  # launch ID NAME ARGS...: runOne once a slot is free
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  ids+=("$1")
  runOne "$@" &
  running=$((running + 1))
}
for t in "${ordered[@]}"; do
  shards=$(shardsOf "$t")
  if ((shards == 1)); then
    launch "$t" "$t" --gtest_brief=1
    continue
  fi
  for ((i = 0; i < shards; i++)); do
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i launch "$t.shard$((i + 1))of$shards" "$t" --gtest_brief=1
  done
done
launch serve_fuzzer_replay serve_fuzzer_replay fuzz/corpus/serve_fuzzer
wait

failed=()
retried=()
passed_tests=0
skipped_tests=0
for id in "${ids[@]}"; do
  cat "$runs/$id.out"
  [ -e "$runs/$id.failed" ] && failed+=("$id")
  [ -e "$runs/$id.retried" ] && retried+=("$id")
  passed_tests=$((passed_tests + $(cat "$runs/$id.passed" 2>/dev/null || echo 0)))
  skipped_tests=$((skipped_tests + $(cat "$runs/$id.skipped" 2>/dev/null || echo 0)))
done
echo "Windows tests under Wine: ${#failed[@]} of ${#ids[@]} runs failed (${#tests[@]} test programs and the" \
  "serve fuzzer's replay, $jobs at a time); $passed_tests tests passed, $skipped_tests skipped;" \
  "${#retried[@]} run twice (${retried[*]:-none}); $(($(date +%s) - start)) s"
[ ${#failed[@]} -eq 0 ]
