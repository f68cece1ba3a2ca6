#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The fleet's figure: 20 hosts (tavosims on this machine, ten forks at a
time) converged by converge.yml, then its second run, which changes
nothing, timed beside playbooks of the same hosts that only gather facts:
tavo_info (facts.yml) and Ansible's own fact gathering (setup_facts.yml).

    /usr/bin/python3 tests/ansible/fleet_figure.py BUILD_DIR [RUNS]

Each playbook runs RUNS times (5 by default) and its median is reported.
Wrap it in `taskset -c 0,1` for the CI machine's two cores.
"""

import os
import pathlib
import statistics
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    build = pathlib.Path(sys.argv[1]).resolve()
    runs = int(sys.argv[2]) if len(sys.argv) == 3 else 5
    os.environ.update(TAVOSIM=str(build / "tools/daemon/tavosim"),
                      TAVO_COLLECTIONS=str(build / "ansible/collections"))
    sys.path[:0] = [str(build / "python"), str(HERE)]
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [str(build / "python")] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    from test_fleet import HOSTS, Fleet  # pylint: disable=import-outside-toplevel

    with tempfile.TemporaryDirectory(prefix="tavo-fleet-") as work:
        fleet = Fleet(pathlib.Path(work))
        try:
            fleet.prepare()
            first = fleet.play("converge.yml")
            assert first.returncode == 0, first
            print(f"first run: {len(first.changed_hosts())} of {len(HOSTS)} hosts changed")

            def median(playbook, changed=None):
                times = []
                for _ in range(runs):
                    t0 = time.monotonic()
                    run = fleet.play(playbook)
                    times.append(time.monotonic() - t0)
                    assert run.returncode == 0, run
                    if changed is not None:
                        assert run.changed_hosts() == changed, run.changed_hosts()
                return statistics.median(times)

            second = median("converge.yml", changed=[])
            info = median("facts.yml")
            setup = median("setup_facts.yml")
        finally:
            fleet.stop()
    print(f"second run (changed=0), median of {runs}: {second:.2f} s")
    print(f"tavo_info only:                    {info:.2f} s  (ratio {second / info:.2f})")
    print(f"Ansible's fact gathering only:     {setup:.2f} s  (ratio {second / setup:.2f})")


if __name__ == "__main__":
    main()
