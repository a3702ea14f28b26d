#!/usr/bin/env bash
# Writes cmake/link-order.txt: the functions the worker runs for the common
# requests, which the release link lays out together (see the top
# CMakeLists.txt). Rerun it when the start-up or a method's path changes much;
# names that have gone are skipped by the link, new ones are merely left where
# the linker puts them.
#
#   bash bench/make_link_order.sh
#
# The requests are the W0 (unknown method), W1 (signed and encrypted encode)
# and W5 (generate_keystore) frames of bench/make_inputs.py, each run once
# under callgrind; the functions are listed in that order of requests, each
# once, by their mangled names.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_build qarn-worker

DATA="$BUILD/bench-data"
python3 "$ROOT/bench/make_inputs.py" "$DATA"
W="$BUILD/bin/qarn-worker"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
# W5 adds an entry to the keystore it names; the sitting's copy is put back.
[ -f "$DATA/keystore.bin" ] && cp "$DATA/keystore.bin" "$TMP/keystore.bin"
for f in w0 w1 w5; do
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$TMP/$f.out" "$W" <"$DATA/$f.frame" >/dev/null 2>"$TMP/$f.err" ||
    { cat "$TMP/$f.err" >&2; exit 1; }
done
if [ -f "$TMP/keystore.bin" ]; then cp "$TMP/keystore.bin" "$DATA/keystore.bin"; else rm -f "$DATA/keystore.bin"; fi

python3 - "$TMP" "$ROOT/cmake/link-order.txt" <<'PY'
import sys
tmp, out = sys.argv[1], sys.argv[2]
seen, names = set(), []
for f in ("w0", "w1", "w5"):
    for line in open(f"{tmp}/{f}.out"):
        if not (line.startswith("fn=") or line.startswith("cfn=")):
            continue
        # "fn=(id) name", or "fn=(id)" for a name given before
        _, _, name = line.partition(")")
        name = name.strip()
        if name and not name.startswith("0x") and name not in seen:
            seen.add(name)
            names.append(name)
with open(out, "w") as o:
    o.write("\n".join(names) + "\n")
print(f"{out}: {len(names)} functions")
PY
