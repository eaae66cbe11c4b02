#!/usr/bin/env python3
"""Turns the benchmarks' JSON into the README's table and the chart's data.

usage: report.py RESULTS_FOLDER

Reads native.json (Google Benchmark, repetitions with aggregates) and,
when present, wine.json (zq_com_benchmark). Writes table.md (Markdown
tables of ratios) and chart.dat (the data gnuplot draws: per message size and
queue size, millions of cycles per second of the queue, of the floor locked
like the API and of the floor in one lock period).

Each figure is the median over the repetitions; a cycle is put + get +
delete of one message; times are real (wall-clock) time per cycle, with the
ratio of CPU times beside (less disturbed by other work on the machine).
"""
import json
import os
import sys


def medians(path):
    """name -> the benchmark's median entry (or the single run's)."""
    with open(path) as f:
        data = json.load(f)
    found = {}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                found[name] = b
        elif name not in found:
            found[name] = b
    return data.get("context", {}), found


def ns(entry, kind="real_time"):
    unit = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[entry.get("time_unit", "ns")]
    return entry[kind] * unit


def find(b, prefix):
    """The first entry whose name starts with `prefix`."""
    for name, entry in b.items():
        if name == prefix or name.startswith(prefix + "/"):
            return entry
    return None


def main():
    folder = sys.argv[1]
    context, b = medians(os.path.join(folder, "native.json"))
    lines = []
    lines.append("| Message | Queue | Queue cycle | Floor, locked per call | Ratio | "
                 "Ratio (CPU time) | Floor, one lock | Ratio | Allocations per op |")
    lines.append("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    chart = ["# label queue floor_separate floor (millions of cycles per second)"]
    for mib in (16, 64):
        for size in (16, 100, 1000):
            q = b.get("Queue/Cycle/%d/%d" % (size, mib))
            s = b.get("FloorSeparate/Cycle/%d/%d" % (size, mib))
            f = b.get("Floor/Cycle/%d/%d" % (size, mib))
            if not (q and s and f):
                continue
            qn, sn, fn = ns(q), ns(s), ns(f)
            cpu = ns(s, "cpu_time") / ns(q, "cpu_time")
            lines.append("| %d B | %d MiB | %.0f ns | %.0f ns | %.2fx | %.2fx | %.0f ns | %.2fx | %g |" % (
                size, mib, qn, sn, sn / qn, cpu, fn, fn / qn, q.get("allocs_per_op", -1)))
            chart.append('"%d B\\n%d MiB" %.3f %.3f %.3f' % (
                size, mib, 1e3 / qn, 1e3 / sn, 1e3 / fn))
    two = [find(b, n) for n in ("Queue/TwoProcess/100", "FloorSeparate/TwoProcess/100/1",
                                "Floor/TwoProcess/100/0")]
    if all(two):
        rates = [t["items_per_second"] for t in two]
        lines.append("")
        lines.append("| Two processes, 100 B | Queue | Floor, locked per call | Ratio | "
                     "Floor, one lock | Ratio |")
        lines.append("|---|---:|---:|---:|---:|---:|")
        lines.append("| messages per second | %.2f M | %.2f M | %.2fx | %.2f M | %.2fx |" % (
            rates[0] / 1e6, rates[1] / 1e6, rates[0] / rates[1],
            rates[2] / 1e6, rates[0] / rates[2]))
    holds = [(label, e) for prefix, label in (("Queue/HoldTime/", "queue"),
                                               ("FloorSeparate/HoldTime/", "floor, locked per call"))
             for n, e in b.items() if n.startswith(prefix)]
    if holds:
        lines.append("")
        lines.append("| Mutex hold, writer + reader flat out 10 s (100 B, 64 MiB) | real-time threads | holds | p50 | p99.9 | max | "
                     "p99.9, CPU time | max, CPU time | holds that blocked | longest that blocked |")
        lines.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for label, h in holds:
            lines.append("| %s | %s | %.2f M | %.2f us | %.2f us | %.1f us | %.2f us | %.1f us | %d | %.1f us |" % (
                label, "yes" if h.get("realtime", 0) else "no",
                h.get("holds", 0) / 1e6, h.get("hold_p50_us", 0),
                h.get("hold_p999_us", 0), h.get("hold_max_us", 0),
                h.get("hold_cpu_p999_us", 0), h.get("hold_cpu_max_us", 0),
                h.get("holds_blocked", 0), h.get("hold_blocked_max_us", 0)))
    wine = os.path.join(folder, "wine.json")
    if os.path.exists(wine):
        with open(wine) as f:
            w = json.load(f)
        lines.append("")
        lines.append("| Under Wine, %d B, median of %d rounds | us per call | Ratio to one named-mutex wait + release |" % (
            w["size"], w["rounds"]))
        lines.append("|---|---:|---:|")
        for r in w["results"]:
            lines.append("| %s | %.1f | %.2fx |" % (r["name"], r["median_us"], r["ratio"]))
    with open(os.path.join(folder, "table.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(folder, "chart.dat"), "w") as f:
        f.write("\n".join(chart) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
