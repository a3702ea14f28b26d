#!/usr/bin/env bash
# Rewrites the quoted includes of the given files from the old flat tree to
# the grouped one (src/worker/..., src/services/..., src/tool/...). Safe to
# run twice. For branches that began before the regrouping:
#   bash scripts/dev/regroup-includes.sh $(git diff --name-only main...)
set -euo pipefail
inc='^\([[:space:]]*#[[:space:]]*include[[:space:]]*"\)'
for f in "$@"; do
  [ -f "$f" ] || continue
  sed -i \
    -e "s@${inc}worker/\([^/\"]*\"\)@\1worker/process/\2@" \
    -e "s@${inc}\(json\|crypto\|encrypt\|sign\|native\)/@\1worker/\2/@" \
    -e "s@${inc}\(env\|logs\|metrics\|metrics_codec\|metrics_sdk\|metrics_sdk_log\)/@\1services/\2/@" \
    -e "s@${inc}\(cli\|decoders\)/@\1tool/\2/@" \
    "$f"
done
