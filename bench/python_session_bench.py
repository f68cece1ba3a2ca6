#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Python module against the same C calls, in one process, against one
tavosim: rounds of C batches and Python batches taken in turn, so that both
see the same daemon, machine and moment. Prints google-benchmark-shaped
JSON for bench/summary.py.

  - Session.get (a Node, and a path) against TAVO_conn_get_property_val
    (and the lookups before it) on a library connection of the same kind
    (non-blocking, each answer waited for with poll(), as a Session waits
    for it so that Ctrl-C can end the wait); a blocking connection's is
    shown beside them;
  - tavo.aio: 1,000 gets gathered on one Session against 1,000 awaited one
    after another on it;
  - 8 threads, each on a Session of its own, against 8 C threads, each on
    a connection of its own (time per call over all threads).

usage: python_session_bench.py BUILD_DIR [--smoke]
Needs BUILD_DIR/python (the module), BUILD_DIR/bench/python (the C loops)
and BUILD_DIR/tools/daemon/tavosim.
"""
import asyncio
import json
import os
import statistics
import sys
import threading
import time

build = os.path.abspath(sys.argv[1])
smoke = "--smoke" in sys.argv[2:]
sys.path[:0] = [os.path.join(build, "python"), os.path.join(build, "bench", "python")]

import tavo  # noqa: E402
import tavo.aio  # noqa: E402
import tavo_bench_c  # noqa: E402
from tavo.pytest_plugin import TavoSim  # noqa: E402

PATH = "/Port/Network/MTU"
ROUNDS, BATCH = (3, 50) if smoke else (30, 2000)
AIO_ROUNDS, AIO_GETS = (2, 100) if smoke else (15, 1000)
THREADS, THREAD_ROUNDS, PER_THREAD = (8, 2, 50) if smoke else (8, 10, 2000)


def median_per(rounds, n):
    return statistics.median(rounds) / n


def sessions(sim):
    c_node, c_blocking, py_node, c_path, py_path = [], [], [], [], []
    with tavo.Session(port=sim.port) as s:
        node = s.node(PATH)
        names = PATH.strip("/").split("/")
        get = s.get
        for _ in range(ROUNDS):
            c_node.append(tavo_bench_c.get_loop(sim.port, node.parent, node.tag, BATCH, True))
            c_blocking.append(tavo_bench_c.get_loop(sim.port, node.parent, node.tag, BATCH,
                                                    False))
            t = time.perf_counter_ns()
            for _ in range(BATCH):
                get(node)
            py_node.append(time.perf_counter_ns() - t)
            c_path.append(tavo_bench_c.lookup_get_loop(sim.port, names, BATCH // 4))
            t = time.perf_counter_ns()
            for _ in range(BATCH // 4):
                get(PATH)
            py_path.append(time.perf_counter_ns() - t)
    return (median_per(c_node, BATCH), median_per(c_blocking, BATCH), median_per(py_node, BATCH),
            median_per(c_path, BATCH // 4), median_per(py_path, BATCH // 4))


async def aio_rounds(sim):
    one_by_one, gathered = [], []
    async with tavo.aio.Session(port=sim.port) as s:
        node = await s.node(PATH)
        for _ in range(AIO_ROUNDS):
            t = time.perf_counter_ns()
            for _ in range(AIO_GETS):
                await s.get(node)
            one_by_one.append(time.perf_counter_ns() - t)
            t = time.perf_counter_ns()
            got = await asyncio.gather(*(s.get(node) for _ in range(AIO_GETS)))
            gathered.append(time.perf_counter_ns() - t)
            assert got == [1500] * AIO_GETS
    return median_per(one_by_one, AIO_GETS), median_per(gathered, AIO_GETS)


def threads(sim):
    c_runs, py_runs = [], []
    with tavo.Session(port=sim.port) as s:
        node = s.node(PATH)
    for _ in range(THREAD_ROUNDS):
        c_runs.append(tavo_bench_c.threads_loop(sim.port, node.parent, node.tag, THREADS,
                                                PER_THREAD))
        own = [tavo.Session(port=sim.port) for _ in range(THREADS)]
        start = threading.Barrier(THREADS + 1)

        def reader(s):
            start.wait()
            get = s.get
            for _ in range(PER_THREAD):
                get(node)

        pool = [threading.Thread(target=reader, args=(s,)) for s in own]
        for t in pool:
            t.start()
        start.wait()
        t0 = time.perf_counter_ns()
        for t in pool:
            t.join()
        py_runs.append(time.perf_counter_ns() - t0)
        for s in own:
            s.close()
    calls = THREADS * PER_THREAD
    return median_per(c_runs, calls), median_per(py_runs, calls)


def main():
    with TavoSim(program=os.path.join(build, "tools", "daemon", "tavosim")) as sim:
        c_node, c_blocking, py_node, c_path, py_path = sessions(sim)
        aio_one, aio_gathered = asyncio.run(aio_rounds(sim))
        c_threads, py_threads = threads(sim)

    def row(name, ns, iterations, label=""):
        return {"name": name, "run_type": "iteration", "real_time": ns, "time_unit": "ns",
                "iterations": iterations, "label": label}

    n = ROUNDS * BATCH
    print(json.dumps({"context": {}, "benchmarks": [
        row("BM_C_ConnGetPropertyVal", c_node, n),
        row("BM_C_ConnGetPropertyVal/blocking", c_blocking, n),
        row("BM_Py_SessionGet/node", py_node, n, "ns,BM_C_ConnGetPropertyVal,<=1.10"),
        row("BM_C_ConnLookupAndGet", c_path, n // 4),
        row("BM_Py_SessionGet/path", py_path, n // 4, "ns,BM_C_ConnLookupAndGet,<=1.10"),
        row("BM_Py_AioGet/awaited", aio_one, AIO_ROUNDS * AIO_GETS),
        # 5 times faster: a fifth of the time per get, or less.
        row("BM_Py_AioGet/gathered", aio_gathered, AIO_ROUNDS * AIO_GETS,
            "ns,BM_Py_AioGet/awaited,<=0.2"),
        row("BM_C_ConnGet/threads:8", c_threads, THREAD_ROUNDS * THREADS * PER_THREAD),
        # 0.8 times the calls per second: 1.25 times the time per call, or less.
        row("BM_Py_SessionGet/threads:8", py_threads, THREAD_ROUNDS * THREADS * PER_THREAD,
            "ns,BM_C_ConnGet/threads:8,<=1.25"),
    ]}, indent=1))


if __name__ == "__main__":
    main()
