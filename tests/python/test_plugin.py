"""The fixture itself: each test's daemon is its own, and none outlives its
test, however the test ends."""

import os
import signal
import subprocess
import sys
import time

import pytest

import tavo
from tavo.pytest_plugin import TavoSim, find_program

pytest_plugins = ["pytester"]
# Taken before pytester changes directory.
HERE_TAVO = os.path.dirname(os.path.dirname(os.path.abspath(tavo.__file__)))
HERE_TAVOSIM = find_program()

INNER = '''
import os, pathlib, time
import pytest

def record(sim, name):
    pathlib.Path(os.environ["PIDS"], name).write_text(str(sim.proc.pid))

def test_a_changes(tavosim):
    record(tavosim, "a")
    with tavosim.session() as s:
        s.set("/Port/Network/MTU", 9000)

def test_b_sees_the_loaded_tree(tavosim):
    record(tavosim, "b")
    with tavosim.session() as s:
        assert s.get("/Port/Network/MTU") == "1500"

def test_c_fails(tavosim):
    record(tavosim, "c")
    tavosim.session()  # left open: the fixture closes it
    assert False

@pytest.mark.tavosim(tree={"nodes": [{"kind": "property", "name": "Only", "value": "x"}]})
def test_d_own_tree_and_no_leftover_session(tavosim):
    record(tavosim, "d")
    with tavosim.session() as s:
        assert [n.path for n in s.tree()] == ["/", "/Only"]

def test_e_waits(tavosim):
    record(tavosim, "e")
    time.sleep(60)
'''


def gone(pid):
    """No such process, or one that has ended and waits to be reaped."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def wait_gone(pid, seconds=10):
    deadline = time.monotonic() + seconds
    while not gone(pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    return gone(pid)


def run_inner(pytester, *args):
    pytester.makepyfile(test_inner=INNER)
    pids = pytester.mkdir("pids")
    # The inner run starts elsewhere: this tavo and this tavosim by full name.
    env = dict(os.environ, PIDS=str(pids),
               PYTHONPATH=HERE_TAVO, TAVOSIM=HERE_TAVOSIM)
    cmd = [sys.executable, "-m", "pytest", "-p", "tavo.pytest_plugin", "-p", "no:cacheprovider",
           "-q", *args]
    return pids, subprocess.Popen(cmd, cwd=pytester.path, env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)


def test_each_test_has_its_own_daemon_and_none_outlives_it(pytester):
    pids, proc = run_inner(pytester, "-k", "not waits")
    out = proc.communicate(timeout=120)[0]
    assert "1 failed, 3 passed" in out, out
    started = {p.name: int(p.read_text()) for p in pids.iterdir()}
    assert sorted(started) == ["a", "b", "c", "d"] and len(set(started.values())) == 4
    assert all(gone(pid) for pid in started.values())


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGKILL])
def test_no_daemon_is_left_when_the_run_is_interrupted_or_killed(pytester, sig):
    pids, proc = run_inner(pytester, "-k", "waits")
    deadline = time.monotonic() + 60
    while not (pids / "e").exists():
        assert proc.poll() is None and time.monotonic() < deadline, proc.stdout.read()
        time.sleep(0.02)
    pid = int((pids / "e").read_text())
    proc.send_signal(sig)  # Ctrl-C, or the run killed outright
    proc.communicate(timeout=60)
    assert wait_gone(pid), f"tavosim {pid} still runs after {sig.name}"


def test_a_daemon_that_cannot_start_says_why(tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_text('{"nodes": [{"kind": "group"}]}')
    with pytest.raises(RuntimeError, match="name"):
        TavoSim(tree=bad, workdir=tmp_path).start()


def test_the_fixture_points_the_library_at_its_daemon(tavosim):
    assert tavo.daemon_port() == tavosim.port
    assert os.environ["TAVO_TCP_PORT"] == str(tavosim.port)


needs_control = pytest.mark.skipif(
    "not __import__('tavo.pytest_plugin').pytest_plugin._has_control("
    "__import__('tavo.pytest_plugin').pytest_plugin.find_program())",
    reason="this tavosim has no --control socket")


@needs_control
def test_steering_through_the_control_socket(tavosim):
    with tavosim.session() as s:
        tavosim.set("/Adapter/Temperature", 90)  # read-only for clients
        assert s.get("/Adapter/Temperature") == "90"
        tavosim.fault("api=get_property_val,node=/Adapter/Serial,status=4,text=busy")
        with pytest.raises(tavo.Error) as e:
            s.get("/Adapter/Serial")
        assert e.value.status == tavo.IN_USE
        assert any(r.get("api") == 106 for r in tavosim.requests())
        tavosim.reset()
        assert s.get("/Adapter/Temperature") == "47"
        assert s.get("/Adapter/Serial") == "NX22-4711-0815"
