#!/usr/bin/env python3
"""Turns the hyperfine exports of bench/run_workloads.sh into one Markdown
table: per command the median, min-max and mean CPU time (user+sys) of its
runs and its peak resident set; per workload the ratio of the two medians
and the target it is held to.

usage: report.py RESULTS_DIR DATA_DIR
"""
import glob
import json
import os
import statistics
import sys

MIB = 1 << 20

# name -> (description of the target, function of (ours, peer) medians -> (shown figure, met))
# A median of 0 (a timer that subtracted more than it measured) gives no
# ratio; it is shown as such and never counts as met.
def time_ratio(limit):
    return (f"<= {limit} x peer",
            lambda a, b: (f"{a / b:.2f} x", a / b <= limit) if a > 0 and b > 0 else ("no ratio (median 0)", False))


def throughput_ratio(limit):
    # Same input on both sides, so the throughput ratio is the inverse time ratio.
    return (f">= {limit} x peer throughput",
            lambda a, b: (f"{b / a:.2f} x", b / a >= limit) if a > 0 and b > 0 else ("no ratio (median 0)", False))


TARGETS = {
    "W0": time_ratio(1.0),
    "W1": time_ratio(0.25),
    "W2": time_ratio(0.05),
    "W3": time_ratio(0.35),
    "W4-seal": throughput_ratio(1.2),
    "W4-open": throughput_ratio(1.5),
    "W5": time_ratio(1.5),
}
# Workloads whose peak memory is held to twice the request frame.
FRAME_OF = {"W2": "w2.frame", "W3": "w3.frame"}
SIZE_OF = {"W4-seal": "big.bin", "W4-open": "big.bin"}


def ms(s):
    return s * 1000.0


def main():
    out, data = sys.argv[1], sys.argv[2]
    rows = []
    for path in sorted(glob.glob(os.path.join(out, "W*.json"))):
        name = os.path.basename(path)[:-5]
        results = json.load(open(path))["results"]
        mem = {}
        mem_path = os.path.join(out, name + ".mem")
        if os.path.exists(mem_path):
            for line in open(mem_path):
                _, cmd, kb = line.rstrip("\n").split("\t")
                mem[cmd] = int(kb)
        medians = []
        for r in results:
            med = statistics.median(r["times"])
            medians.append(med)
            cpu = r["user"] + r["system"]
            extra = ""
            if name in SIZE_OF:
                size = os.path.getsize(os.path.join(data, SIZE_OF[name]))
                extra = f"{size / med / 1e6:.0f} MB/s" if med > 0 else ""
            peak = mem.get(r["command"])
            rows.append([name, display_name(r), f"{ms(med):.1f}", f"{ms(r['min']):.1f}–{ms(r['max']):.1f}",
                        f"{ms(cpu):.1f}", extra, f"{peak / 1024:.1f}" if peak else "", "", ""])
        if len(medians) == 2 and name in TARGETS:
            desc, check = TARGETS[name]
            shown, met = check(medians[0], medians[1])
            if name in FRAME_OF and results[0]["command"] in mem:
                frame = os.path.getsize(os.path.join(data, FRAME_OF[name]))
                ok = mem[results[0]["command"]] * 1024 <= 2 * frame
                desc += f"; peak <= 2 x frame ({2 * frame / MIB:.0f} MiB)"
                met = met and ok
            rows[-2][7] = f"{shown} ({desc})"
            rows[-2][8] = "met" if met else "NOT met"
    head = ["workload", "command", "median ms", "min–max ms", "CPU ms (user+sys, mean)", "throughput",
            "peak MiB", "ratio (target)", ""]
    print(machine())
    print()
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for r in rows:
        print("| " + " | ".join(r) + " |")


def machine():
    """The machine the figures were taken on: processor model, the processors
    this process may run on (taskset narrows them), kernel and load."""
    model = "unknown processor"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    return f"Machine: {model}, {cpus} of {os.cpu_count()} processors, Linux {os.uname().release}, load average {load}."


def display_name(result):
    # hyperfine exports the name given with -n as "command".
    return result["command"]


if __name__ == "__main__":
    main()
