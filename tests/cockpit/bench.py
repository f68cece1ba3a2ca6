# SPDX-License-Identifier: MIT
"""The page's own benchmark, on a tree of 2,000 nodes: how long the page
takes to show the first level, and to show a group of 200 properties once
opened, beside tavoctl reading the same (tree --json of the level, walk of
the group) from a shell. The page's times run from its request to the rows
in the document and laid out (window.tavoTimings); tavoctl's are whole
runs, start to exit. Beside them, the page's times with the insides of the
rows in view laid out too (which the browser leaves to the frame after),
and to the start of the display's next frame, which adds the wait for the
frame clock (up to a frame, 16.7 ms at 60 Hz). The first level is timed
twice: as the page opens (the console's connection and the page's tavoctl
session start with it), and when "Reload the tree" reads it again.
Medians of --runs page loads. The clicks are a person's (the pointer at
rest on the control, the button held down for a moment), and the browser
is asked nothing while the page works.

  bench.py --tavosim PATH --tavoctl PATH [--dist DIR] [--runs N] [--json FILE]"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# Seconds each step is left to run before the browser is asked about it.
SETTLE_S = 0.4


def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    return (time.perf_counter() - start) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tavosim", required=True)
    ap.add_argument("--tavoctl", required=True)
    ap.add_argument("--dist")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--json")
    args = ap.parse_args()
    os.environ["TAVOSIM"] = os.path.abspath(args.tavosim)
    os.environ["TAVOCTL"] = os.path.abspath(args.tavoctl)
    import rig
    reason = rig.missing_prerequisites()
    if reason:
        print(f"SKIP: {reason}")
        return 0
    import browser
    from steps import PageDriver

    work = tempfile.mkdtemp(prefix="tavo-cockpit-bench-")
    sim = rig.Sim(work, rig.bulk_tree())
    console = rig.Console(work, sim.port, args.dist)
    drv = browser.start_browser()
    try:
        page = PageDriver(drv, console)
        ctl = [os.environ["TAVOCTL"], "--port", str(sim.port), "--timeout", "10"]
        first, cold, expand, ctl_tree, ctl_walk = [], [], [], [], []
        frames = {"first": [], "cold": [], "expand": []}
        in_view = {"first": [], "cold": [], "expand": []}
        for _ in range(args.runs):
            # Nothing asks the browser anything while the page works: a
            # WebDriver query runs on the page's own thread, between its
            # tasks, and would be timed with them. Each step is left alone
            # for a while first.
            page.d.get(console.url)
            time.sleep(SETTLE_S)
            page.tree_item("/Bulk")
            cold.append(page.timing("first-level", "/"))
            frames["cold"].append(page.timing("first-level-frame", "/"))
            in_view["cold"].append(page.timing("first-level-in-view", "/"))
            page.press(page.node_button("/Bulk"))
            time.sleep(SETTLE_S)
            page.tree_item("/Bulk/Counter199")
            expand.append(page.timing("expand", "/Bulk"))
            frames["expand"].append(page.timing("expand-frame", "/Bulk"))
            in_view["expand"].append(page.timing("expand-in-view", "/Bulk"))
            # The details of the group chosen are drawn after its rows.
            time.sleep(SETTLE_S)
            page.press(page.button("Reload the tree"))
            time.sleep(SETTLE_S)
            second = lambda what: lambda d: ([
                t["ms"] for t in d.execute_script("return window.tavoTimings")
                if t["what"] == what] + [None, None])[1]
            first.append(page.wait.until(second("first-level")))
            frames["first"].append(page.wait.until(second("first-level-frame")))
            in_view["first"].append(page.wait.until(second("first-level-in-view")))
            # tavoctl is timed as the page is, after a while of nothing (the
            # tree after the wait above): a run right after another finds
            # the processor, its caches and the daemon warm, and a walk
            # took about a fifth less time so.
            ctl_tree.append(timed(ctl + ["--json", "tree", "/", "--depth", "1"]))
            time.sleep(SETTLE_S)
            ctl_walk.append(timed(ctl + ["walk", "/Bulk"]))
        res = {
            "first_level_ms": statistics.median(first),
            "first_level_page_open_ms": statistics.median(cold),
            "tavoctl_tree_level_ms": statistics.median(ctl_tree),
            "expand_200_ms": statistics.median(expand),
            "tavoctl_walk_200_ms": statistics.median(ctl_walk),
            "first_level_frame_ms": statistics.median(frames["first"]),
            "first_level_page_open_frame_ms": statistics.median(frames["cold"]),
            "expand_200_frame_ms": statistics.median(frames["expand"]),
            "first_level_in_view_ms": statistics.median(in_view["first"]),
            "first_level_page_open_in_view_ms": statistics.median(in_view["cold"]),
            "expand_200_in_view_ms": statistics.median(in_view["expand"]),
        }
        res["first_level_ratio"] = res["first_level_ms"] / res["tavoctl_tree_level_ms"]
        res["expand_ratio"] = res["expand_200_ms"] / res["tavoctl_walk_200_ms"]
        print(f"first level of 2,000 nodes: page {res['first_level_ms']:.1f} ms, "
              f"tavoctl tree --json {res['tavoctl_tree_level_ms']:.1f} ms, "
              f"{res['first_level_ratio']:.2f}x (goal <= 1.5x)")
        print(f"  as the page opens:        page {res['first_level_page_open_ms']:.1f} ms, "
              f"{res['first_level_page_open_ms'] / res['tavoctl_tree_level_ms']:.2f}x")
        print(f"group of 200 properties:    page {res['expand_200_ms']:.1f} ms, "
              f"tavoctl walk {res['tavoctl_walk_200_ms']:.1f} ms, "
              f"{res['expand_ratio']:.2f}x (goal <= 1.5x)")
        print(f"with the rows in view laid out: first level {res['first_level_in_view_ms']:.1f} ms "
              f"({res['first_level_in_view_ms'] / res['tavoctl_tree_level_ms']:.2f}x), "
              f"as the page opens {res['first_level_page_open_in_view_ms']:.1f} ms, "
              f"group {res['expand_200_in_view_ms']:.1f} ms "
              f"({res['expand_200_in_view_ms'] / res['tavoctl_walk_200_ms']:.2f}x)")
        print(f"to the next frame:          first level {res['first_level_frame_ms']:.1f} ms, "
              f"as the page opens {res['first_level_page_open_frame_ms']:.1f} ms, "
              f"group {res['expand_200_frame_ms']:.1f} ms")
        if args.json:
            with open(args.json, "w") as f:
                json.dump(res, f, indent=1)
    finally:
        browser.stop_browser(drv)
        console.stop()
        sim.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
