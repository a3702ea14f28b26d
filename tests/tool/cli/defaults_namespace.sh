#!/usr/bin/env bash
# Runs inside a private mount namespace (unshare -m, as root) where /opt and
# /tmp are empty (but for the build tree and OUT, should they lie there): `qarn agent --defaults` serves every address a worker here
# sends to while `qarn call --hold` keeps a worker alive, then `qarn env`
# says what that worker found. Everything is written to OUT (not under /tmp):
# agent.out/.err, call.out/.err/.status, env.out, left.txt (socket files left).
#
#   defaults_namespace.sh QARN OUT HOLD
set -euo pipefail
qarn=$1 out=$2 hold=$3
source "$(dirname "$0")/../../support/hide_host_dirs.sh"
mount --make-rprivate /
hide_host_dir /opt "$out" "$(dirname "$qarn")" "$out"
hide_host_dir /tmp "$out" "$(dirname "$qarn")" "$out"
mkdir -p /opt/tmp/sock /opt/tmp/qxlogagent

"$qarn" agent --defaults --count 1 --timeout $((hold + 10)) >"$out/agent.out" 2>"$out/agent.err" &
pid=$!
for _ in $(seq 500); do [ -S /opt/tmp/qxlogagent/unixpacket_v2.sock ] && break; sleep 0.02; done
status=0
"$qarn" call --hold "$hold" hello >"$out/call.out" 2>"$out/call.err" || status=$?
echo "$status" >"$out/call.status"
"$qarn" env >"$out/env.out"
wait "$pid" || true
find /opt/tmp /tmp -type s -not -path "$(realpath -m "$out")/*" >"$out/left.txt"
