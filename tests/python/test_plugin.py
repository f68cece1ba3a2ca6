# SPDX-License-Identifier: MIT
"""The fixture itself: each test's daemon is its own, and none outlives its
test, however the test ends."""

import os
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest

import tavo
from tavo import ControlError
from tavo.pytest_plugin import TavoSim, find_program

pytest_plugins = ["pytester"]
# Taken before pytester changes directory.
HERE_TAVO = os.path.dirname(os.path.dirname(os.path.abspath(tavo.__file__)))
HERE_TAVOSIM = find_program()

INNER = '''
import os, pathlib, time
import pytest

def record(sim, name):
    # Whole or not at all: the outer test reads the file once it is there.
    tmp = pathlib.Path(os.environ["PIDS"], "." + name)
    tmp.write_text(str(sim.proc.pid))
    tmp.rename(tmp.with_name(name))

def test_a_changes(tavosim):
    record(tavosim, "a")
    with tavosim.session() as s:
        s.set("/Port/Network/MTU", 9000)

def test_b_sees_the_loaded_tree(tavosim):
    record(tavosim, "b")
    with tavosim.session() as s:
        assert s.get("/Port/Network/MTU") == 1500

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

def test_f_waits_with_a_daemon_started_by_a_thread_that_ended(tavosim_factory):
    import threading
    box = []
    t = threading.Thread(target=lambda: box.append(tavosim_factory()))
    t.start()
    t.join()
    record(box[0], "f")
    time.sleep(60)
'''

# A suite on the shared daemon and the factory, run in one process and under
# pytest-xdist: each test sees the daemon as it started, and one daemon
# serves every test of a process.
SHARED = '''
import os, pathlib
import pytest
import tavo

def record(sim, name):
    pathlib.Path(os.environ["PIDS"], f"{name}-{os.getpid()}").write_text(str(sim.proc.pid))

@pytest.mark.parametrize("i", range(4))
def test_changes_and_fails(tavosim_shared, i):
    record(tavosim_shared, f"change{i}")
    s = tavosim_shared.session()  # left open by the failure below
    assert s.get("/Port/Network/MTU") == 1500
    assert tavosim_shared.requests() != []
    s.set("/Port/Network/MTU", 9000 - i)
    tavosim_shared.fault("api=get_property_val,node=/Adapter/Serial,status=4")
    tavosim_shared.set("/Adapter/Temperature", 99)
    assert i % 2 == 0

@pytest.mark.parametrize("i", range(4))
def test_sees_the_loaded_state(tavosim_shared, i):
    record(tavosim_shared, f"see{i}")
    assert tavosim_shared.requests() == []
    assert tavosim_shared.faults() == []
    with tavo.Session() as s:  # TAVO_TCP_PORT names the shared daemon
        assert s.get("/Port/Network/MTU") == 1500
        assert s.get("/Adapter/Serial") == "NX22-4711-0815"
        assert s.get("/Adapter/Temperature") == 47

def test_kills_the_shared_daemon(tavosim_shared):
    tavosim_shared.proc.kill()
    tavosim_shared.proc.wait()

def test_then_finds_a_new_one(tavosim_shared):
    record(tavosim_shared, "after-kill")
    with tavosim_shared.session() as s:
        assert s.get("/Adapter/Temperature") == 47

def test_factory_daemons_have_their_own_trees(tavosim_factory, tavosim_shared):
    a = tavosim_factory()
    b = tavosim_factory(tree={"nodes": [{"kind": "property", "name": "Only", "value": "x"}]},
                        faults=["api=get_property_val,node=/Only,delay=10"])
    record(a, "factory-a")
    record(b, "factory-b")
    assert len({a.port, b.port, tavosim_shared.port}) == 3
    with a.session() as sa, b.session() as sb:
        sa.set("/Port/Network/MTU", 576)
        assert sb.get("/Only") == "x"
        assert [n.path for n in sb.tree()] == ["/", "/Only"]
        assert sa.get("/Port/Network/MTU") == 576
    with tavo.Session() as s:
        assert s.get("/Port/Network/MTU") == 1500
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


def run_inner(pytester, *args, source=INNER):
    pytester.makepyfile(test_inner=source)
    pids = pytester.mkdir("pids")
    # The inner run's tmp_path under this test's: its daemons' sockets are there.
    # The inner run starts elsewhere: this tavo and this tavosim by full name.
    env = dict(os.environ, PIDS=str(pids),
               PYTHONPATH=HERE_TAVO, TAVOSIM=HERE_TAVOSIM)
    cmd = [sys.executable, "-m", "pytest", "-p", "tavo.pytest_plugin", "-p", "no:cacheprovider",
           "--basetemp", str(pytester.path / "inner-tmp"), "-q", *args]
    return pids, subprocess.Popen(cmd, cwd=pytester.path, env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)


def test_each_test_has_its_own_daemon_and_none_outlives_it(pytester):
    pids, proc = run_inner(pytester, "-k", "not waits")
    out = proc.communicate(timeout=120)[0]
    assert "1 failed, 3 passed" in out, out
    started = {p.name: int(p.read_text()) for p in pids.iterdir()}
    assert sorted(started) == ["a", "b", "c", "d"] and len(set(started.values())) == 4
    assert all(gone(pid) for pid in started.values())
    assert not list((pytester.path / "inner-tmp").rglob("control.sock"))


@pytest.mark.parametrize("sig, which", [(signal.SIGINT, "e"), (signal.SIGKILL, "e"),
                                        (signal.SIGINT, "f"), (signal.SIGKILL, "f")])
def test_no_daemon_is_left_when_the_run_is_interrupted_or_killed(pytester, sig, which):
    pids, proc = run_inner(pytester, "-k", "waits_with" if which == "f" else "e_waits")
    deadline = time.monotonic() + 60
    while not (pids / which).exists():
        assert proc.poll() is None and time.monotonic() < deadline, proc.stdout.read()
        time.sleep(0.02)
    pid = int((pids / which).read_text())
    assert not gone(pid)  # its starting thread has ended: it still serves
    proc.send_signal(sig)  # Ctrl-C, or the run killed outright
    proc.communicate(timeout=60)
    assert wait_gone(pid), f"tavosim {pid} still runs after {sig.name}"
    assert not list((pytester.path / "inner-tmp").rglob("control.sock"))


@pytest.mark.parametrize("workers", [[], ["-n", "2"]])
def test_the_shared_daemon_is_reset_for_each_test_and_the_factory_starts_more(pytester, workers):
    pids, proc = run_inner(pytester, *workers, source=SHARED)
    out = proc.communicate(timeout=120)[0]
    assert "2 failed, 9 passed" in out, out
    seen = {}
    for p in pids.iterdir():
        name, worker = p.name.rsplit("-", 1)
        seen.setdefault(worker, {})[name] = int(p.read_text())
    assert len(seen) == (2 if workers else 1) or workers  # xdist may give one worker all
    started = set()
    for names in seen.values():
        shared = {pid for n, pid in names.items() if not n.startswith(("factory", "after"))}
        assert len(shared) <= 2, names  # one shared daemon per process, and the one after a kill
        started |= set(names.values())
    assert all(gone(pid) for pid in started)
    assert not list((pytester.path / "inner-tmp").rglob("control.sock"))


def test_reset_empties_a_log_nobody_cleared(tavosim):
    with tavosim.session() as s:
        s.get("/Adapter/Serial")
    assert tavosim.requests() != []
    tavosim.reset()
    assert tavosim.requests() == []


def test_stopping_closes_the_sessions_it_handed_out(tmp_path):
    sim = TavoSim(workdir=tmp_path).start()
    s = sim.session()
    assert s.get("/Adapter/Serial") == "NX22-4711-0815"
    sim.stop()
    assert not s.live
    with pytest.raises(tavo.Error) as e:
        s.get("/Adapter/Serial")
    assert e.value.status == tavo.NOT_INITIALIZED


def test_stopping_a_killed_daemon_leaves_no_socket_behind(tmp_path):
    sim = TavoSim(workdir=tmp_path).start()
    sim.proc.kill()  # as a test that wants to see the daemon go
    sim.proc.wait()
    assert (tmp_path / "control.sock").exists()
    sim.stop()
    assert not (tmp_path / "control.sock").exists()


def test_a_daemon_started_by_a_thread_outlives_the_thread(tmp_path):
    box = []
    t = threading.Thread(target=lambda: box.append(TavoSim(workdir=tmp_path).start()))
    t.start()
    t.join()
    sim = box[0]
    try:
        time.sleep(0.2)  # the parent-death signal would have come by now
        assert sim.running
        assert sim.get("/Adapter/Serial") == "NX22-4711-0815"
    finally:
        sim.stop()


def test_a_daemon_that_cannot_start_says_why(tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_text('{"nodes": [{"kind": "group"}]}')
    with pytest.raises(RuntimeError, match="name"):
        TavoSim(tree=bad, workdir=tmp_path).start()


def test_the_fixture_points_the_library_at_its_daemon(tavosim):
    assert tavo.daemon_port() == tavosim.port
    assert os.environ["TAVO_TCP_PORT"] == str(tavosim.port)


def test_steering_through_the_control_socket(tavosim):
    with tavosim.session() as s:
        tavosim.set("/Adapter/Temperature", 90)  # read-only for clients
        assert s.get("/Adapter/Temperature") == 90
        tavosim.fault("api=get_property_val,node=/Adapter/Serial,status=4,text=busy")
        with pytest.raises(tavo.Error) as e:
            s.get("/Adapter/Serial")
        assert e.value.status == tavo.IN_USE
        assert any(r.get("api") == 106 for r in tavosim.requests())
        tavosim.reset()
        assert s.get("/Adapter/Temperature") == 47
        assert s.get("/Adapter/Serial") == "NX22-4711-0815"


@pytest.mark.tavosim(faults=["api=get_property_val,node=/Port/Link/Status,status=4"])
def test_reset_keeps_the_starting_rules_and_empties_the_log(tavosim):
    added = tavosim.fault("api=set_property_val,status=4")
    assert [f["id"] for f in tavosim.faults()] == [1, added]
    with tavosim.session() as s:
        s.get("/Adapter/Serial")
        calls = [r["call"] for r in tavosim.requests(clear=True)]
        assert "get_property_val" in calls
        assert tavosim.requests() == []
        tavosim.set("/Port/Network/MTU", 9000)
        assert tavosim.get("/Port/Network/MTU") == "9000"
        assert tavosim.requests() == []  # steering is no client request
        tavosim.reset()
        assert tavosim.get("/Port/Network/MTU") == "1500"
        assert [f["rule"] for f in tavosim.faults()] == [
            "api=get_property_val,node=/Port/Link/Status,status=4"]
        assert tavosim.requests() == []
        with pytest.raises(tavo.Error):
            s.get("/Port/Link/Status")
        tavosim.clear_faults()
        assert s.get("/Port/Link/Status")


@pytest.mark.parametrize("steer, command, reason", [
    (lambda t: t.set("/Adapter/Nothing", "1"), "set", "Nothing"),
    (lambda t: t.set("/Port/Network/MTU", "many"), "set", "many"),
    (lambda t: t.get("/Port"), "get", "/Port is a"),
    (lambda t: t.fault("api=106,node=/No/Such"), "fault_add", "/No/Such"),
    (lambda t: t.fault("sometimes"), "fault_add", "sometimes"),
    (lambda t: t.remove_fault(99), "fault_remove", "99"),
    (lambda t: t.control("frobnicate"), "frobnicate", "unknown command"),
])
def test_a_refused_command_raises_with_the_daemon_reason(tavosim, steer, command, reason):
    with pytest.raises(ControlError) as e:
        steer(tavosim)
    assert e.value.command == command and reason in e.value.error, str(e.value)
    tavosim.set("/Port/Network/MTU", 9000)  # the connection still serves


def test_a_workdir_deeper_than_a_socket_path_serves_and_is_left_clean(tmp_path):
    deep = tmp_path.joinpath(*["d" * 40] * 4)  # past the 107 bytes of a socket path
    deep.mkdir(parents=True)
    sim = TavoSim(workdir=deep).start()
    try:
        assert stat.S_IMODE(sim.control_path.stat().st_mode) == 0o600
        assert sim.get("/Adapter/Serial") == "NX22-4711-0815"
    finally:
        sim.stop()
    assert not (deep / "control.sock").exists()


def test_a_daemon_gone_is_a_control_error_that_says_how_it_ended(tavosim):
    tavosim.get("/Adapter/Serial")  # the connection is open
    tavosim.proc.kill()
    tavosim.proc.wait()
    with pytest.raises(ControlError, match="exited -9"):
        tavosim.set("/Port/Network/MTU", 9000)
