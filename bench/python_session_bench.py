#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Session.get from Python against the same C calls, in one process, on one
connection to one tavosim: rounds of C batches and Python batches taken in
turn, so that both see the same daemon, machine and moment. Prints
google-benchmark-shaped JSON for bench/summary.py.

usage: python_session_bench.py BUILD_DIR [--smoke]
Needs BUILD_DIR/python (the module), BUILD_DIR/bench/python (the C loops)
and BUILD_DIR/tools/daemon/tavosim.
"""
import json
import os
import statistics
import sys
import time

build = os.path.abspath(sys.argv[1])
smoke = "--smoke" in sys.argv[2:]
sys.path[:0] = [os.path.join(build, "python"), os.path.join(build, "bench", "python")]

import tavo  # noqa: E402
import tavo_bench_c  # noqa: E402
from tavo.pytest_plugin import TavoSim  # noqa: E402

PATH = "/Port/Network/MTU"
ROUNDS, BATCH = (3, 50) if smoke else (30, 2000)


def per_call(rounds):
    return statistics.median(rounds) / BATCH


def main():
    c_node, py_node, c_path, py_path = [], [], [], []
    with TavoSim(program=os.path.join(build, "tools", "daemon", "tavosim")) as sim, \
            tavo.Session(port=sim.port) as s:
        node = s.node(PATH)
        names = PATH.strip("/").split("/")
        get = s.get
        for _ in range(ROUNDS):
            c_node.append(tavo_bench_c.get_loop(node.parent, node.tag, BATCH))
            t = time.perf_counter_ns()
            for _ in range(BATCH):
                get(node)
            py_node.append(time.perf_counter_ns() - t)
            c_path.append(tavo_bench_c.lookup_get_loop(names, BATCH // 4))
            t = time.perf_counter_ns()
            for _ in range(BATCH // 4):
                get(PATH)
            py_path.append(time.perf_counter_ns() - t)

    def row(name, ns, label=""):
        return {"name": name, "run_type": "iteration", "real_time": ns, "time_unit": "ns",
                "iterations": ROUNDS * BATCH, "label": label}

    print(json.dumps({"context": {}, "benchmarks": [
        row("BM_C_GetPropertyVal", per_call(c_node)),
        row("BM_Py_SessionGet/node", per_call(py_node), "ns,BM_C_GetPropertyVal,<=1.10"),
        row("BM_C_LookupAndGet", per_call(c_path) * 4),
        row("BM_Py_SessionGet/path", per_call(py_path) * 4, "ns,BM_C_LookupAndGet,<=1.10"),
    ]}, indent=1))


if __name__ == "__main__":
    main()
