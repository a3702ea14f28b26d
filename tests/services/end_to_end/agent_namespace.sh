#!/usr/bin/env bash
# Runs inside a private mount namespace (unshare -m, as root): puts empty
# tmpfs mounts over /opt and /tmp, so that only the agents started here exist
# at the default socket paths, starts a `qarn agent` at each AGENT path, then
# runs the worker, holding its standard input open until every agent has
# stopped or HOLD seconds have passed, before it gets REQUEST. Everything is
# written to OUT: agent-N.out / agent-N.err per agent, response.bin,
# worker.err.
#
#   agent_namespace.sh WORKER QARN REQUEST OUT HOLD COUNT [AGENT...]
#
# The directories of WORKER, QARN and REQUEST and the folder OUT stay
# reachable when they lie under /tmp or /opt (a checkout there): each is
# bound back into the empty tmpfs, and nothing else of the host's is.
#
# Each agent stops after COUNT samples or HOLD + 5 seconds.
set -euo pipefail
worker=$1 qarn=$2 request=$3 out=$4 hold=$5 count=$6
shift 6
mount --make-rprivate /

keep=("$(dirname "$worker")" "$(dirname "$qarn")" "$(dirname "$request")" "$out")

source "$(dirname "$0")/../../support/hide_host_dirs.sh"
# The tmpfs mounts are staged under OUT, which lives on the host's file
# system and stays in place.
hide_host_dir /opt "$out" "${keep[@]}"
hide_host_dir /tmp "$out" "${keep[@]}"

pids=()
i=0
for sock in "$@"; do
  mkdir -p "$(dirname "$sock")"
  "$qarn" agent --count "$count" --timeout $((hold + 5)) "$sock" >"$out/agent-$i.out" 2>"$out/agent-$i.err" &
  pids+=($!)
  for _ in $(seq 200); do [ -S "$sock" ] && break; sleep 0.02; done
  i=$((i + 1))
done

# A parent that keeps the pipe open and writes its request late: the
# worker's services run meanwhile, as they would in a slow parent.
agents_running() {
  local p
  for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && return 0; done
  return 1
}
hold_input() {
  local t
  for ((t = 0; t < hold * 10; t++)); do
    [ ${#pids[@]} -gt 0 ] && ! agents_running && break
    sleep 0.1
  done
  cat "$request"
}
status=0
hold_input | "$worker" >"$out/response.bin" 2>"$out/worker.err" || status=$?
echo "$status" >"$out/worker.status"
for p in "${pids[@]}"; do wait "$p" || true; done
