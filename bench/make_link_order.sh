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
# once, by their mangled names. Then the data the same runs touch (each run
# once more under lackey, its loads and stores matched to the executable's
# data symbols), in the order of first touch: read-only data, relocated
# constants (vtables), initialised data and zeroed data then lie together
# at the start of their sections instead of a page here and there.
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
[ -f "$DATA/keystore.bin" ] && cp "$DATA/keystore.bin" "$TMP/keystore.bin"
for f in w0 w1 w5; do
  valgrind --tool=lackey --trace-mem=yes --log-file="$TMP/$f.mem" "$W" <"$DATA/$f.frame" >/dev/null 2>"$TMP/$f.err" ||
    { cat "$TMP/$f.err" >&2; exit 1; }
done
if [ -f "$TMP/keystore.bin" ]; then cp "$TMP/keystore.bin" "$DATA/keystore.bin"; else rm -f "$DATA/keystore.bin"; fi
nm -n -S "$W" >"$TMP/symbols"
readelf -SW "$W" >"$TMP/sections"

python3 - "$TMP" "$ROOT/cmake/link-order.txt" <<'PY'
import bisect, re, sys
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
# crtbegin.o's constructor runs at every start, so it goes with the start;
# callgrind files it under the function it jumps to.
for name in ("frame_dummy",):
    if name not in seen:
        seen.add(name)
        names.insert(0, name)
functions = len(names)

# Data symbols by address, with their sizes, in the sections that are laid out.
ranges = []
for line in open(f"{tmp}/sections"):
    m = re.search(r"\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", line)
    if m and m.group(1) in (".rodata", ".data.rel.ro", ".data", ".bss"):
        start = int(m.group(2), 16)
        ranges.append((start, start + int(m.group(3), 16)))
symbols = []
for line in open(f"{tmp}/symbols"):
    parts = line.split()
    if len(parts) == 4 and parts[2] in "bBdDrRvVu":
        addr, size = int(parts[0], 16), int(parts[1], 16)
        if size and any(lo <= addr < hi for lo, hi in ranges):
            symbols.append((addr, size, parts[3]))
symbols.sort()
starts = [s[0] for s in symbols]
for f in ("w0", "w1", "w5"):
    for line in open(f"{tmp}/{f}.mem"):
        # " L addr,size", " S addr,size", " M addr,size"; instructions start with "I"
        if line[:1] != " ":
            continue
        addr = int(line.split()[1].split(",")[0], 16)
        i = bisect.bisect_right(starts, addr) - 1
        if i < 0 or addr >= symbols[i][0] + symbols[i][1]:
            continue
        name = symbols[i][2]
        if name not in seen:
            seen.add(name)
            names.append(name)
with open(out, "w") as o:
    o.write("\n".join(names) + "\n")
print(f"{out}: {functions} functions, {len(names) - functions} data symbols")
PY
