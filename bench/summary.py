#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints one table from the JSON output of the benchmark binaries.

Each benchmark names, in its label, the rows it contributes:
"metric,floor,aim;metric,floor,aim...". metric is "ns" (real time per
iteration) or one of its counters; floor is the full name of another
benchmark (its same metric is the floor), "name@metric" (another metric of
that benchmark), "@counter" (a counter of the same benchmark, measured
beside the figure), or empty; aim is "<=1.05", ">=0.9",
"==0" ... on the ratio to the floor, or on the figure when there is none.

usage: summary.py [--smoke] [--json FILE|-] RESULT.json...
"""
import json
import operator
import os
import re
import sys

OPS = {"<=": operator.le, ">=": operator.ge, "==": operator.eq, "<": operator.lt, ">": operator.gt}
UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(paths):
    context, benches = {}, {}
    for path in paths:
        with open(path) as f:
            text = f.read()
        if not text.strip():
            continue
        data = json.loads(text)
        context = context or data.get("context", {})
        for b in data.get("benchmarks", []):
            if b.get("run_type", "iteration") != "iteration":
                continue
            b["name"] = re.sub(r"(/iterations:[0-9]+)?(/(manual|real)_time)?$", "", b["name"])
            benches[b["name"]] = b
    return context, benches


def value(bench, metric):
    if metric == "ns":
        return bench["real_time"] * UNIT_NS.get(bench.get("time_unit", "ns"), 1.0)
    return bench.get(metric)


def rows_of(bench, benches):
    label = bench.get("label", "")
    if bench.get("error_occurred"):
        return [{"name": bench["name"], "metric": "", "value": None, "floor_name": "",
                 "floor": None, "ratio": None, "aim": "", "met": None,
                 "note": "skipped: " + bench.get("error_message", "")}]
    rows = []
    for entry in filter(None, label.split(";")):
        parts = entry.split(",")
        if len(parts) != 3:
            continue
        metric, floor_name, aim = parts
        row = {"name": bench["name"], "metric": metric, "value": value(bench, metric),
               "floor_name": floor_name, "floor": None, "ratio": None, "aim": aim,
               "met": None, "note": ""}
        if floor_name.startswith("@"):
            row["floor"] = bench.get(floor_name[1:])
        elif floor_name:
            # "benchmark" (its same metric) or "benchmark@metric".
            other_name, _, other_metric = floor_name.partition("@")
            other = benches.get(other_name)
            if other is None or other.get("error_occurred"):
                row["note"] = "floor missing: " + floor_name
            else:
                row["floor"] = value(other, other_metric or metric)
        if row["floor"] and row["value"] is not None:
            row["ratio"] = row["value"] / row["floor"]
        m = re.fullmatch(r"(<=|>=|==|<|>)(-?[0-9.]+)", aim)
        judged = row["ratio"] if floor_name else row["value"]
        if m and judged is not None:
            row["met"] = OPS[m.group(1)](judged, float(m.group(2)))
        rows.append(row)
    return rows


def fmt(metric, v):
    if v is None:
        return "-"
    if metric == "ns" or metric.endswith("_ns"):
        for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
            if v >= scale:
                return f"{v / scale:.3g} {unit}"
        return f"{v:.3g} ns"
    if metric.endswith("per_s"):
        return f"{v:,.0f}/s"
    return f"{v:.3g}"


def table(rows, context, smoke):
    head = ["figure", "value", "floor", "ratio", "aim", ""]
    lines = []
    for r in rows:
        name = r["name"] if r["metric"] in ("", "ns", "median_ns") else f'{r["name"]} [{r["metric"]}]'
        floor = fmt(r["metric"], r["floor"]) if r["floor_name"] else ""
        ratio = f'{r["ratio"]:.3f}' if r["ratio"] is not None else ""
        verdict = {True: "ok", False: "MISSED", None: ""}[r["met"]]
        lines.append([name, fmt(r["metric"], r["value"]) if r["metric"] else "", floor, ratio,
                      r["aim"], verdict + (" " + r["note"] if r["note"] else "")])
    widths = [max(len(str(x[i])) for x in [head] + lines) for i in range(len(head))]
    out = []
    cpus = context.get("num_cpus", "?")
    out.append(f"libtavo benchmarks: {cpus} CPUs, {context.get('date', '')}")
    if smoke:
        out.append("smoke run: every benchmark once, briefly; the figures are not measurements")
    for line in [head] + lines:
        out.append("  ".join(str(c).ljust(w) if i in (0, 5) else str(c).rjust(w)
                             for i, (c, w) in enumerate(zip(line, widths))).rstrip())
        if line is head:
            out.append("  ".join("-" * w for w in widths))
    return "\n".join(out)


def main(argv):
    json_out = None
    smoke = False
    paths = []
    it = iter(argv)
    for a in it:
        if a == "--smoke":
            smoke = True
        elif a == "--json":
            json_out = next(it)
        elif a.startswith("--json="):
            json_out = a.split("=", 1)[1]
        else:
            paths.append(a)
    context, benches = load(paths)
    rows = [r for b in benches.values() for r in rows_of(b, benches)]
    if json_out is not None:
        doc = {"context": {k: context.get(k) for k in ("date", "host_name", "num_cpus", "mhz_per_cpu")},
               "commit": os.environ.get("TAVO_BENCH_COMMIT", ""), "smoke": smoke, "rows": rows}
        text = json.dumps(doc, indent=1)
        if json_out == "-":
            print(text)
            return 0
        with open(json_out, "w") as f:
            f.write(text + "\n")
    print(table(rows, context, smoke))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
