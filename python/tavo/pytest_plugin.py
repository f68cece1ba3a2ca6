# SPDX-License-Identifier: MIT
"""A pytest plugin: stand-in daemons (tavosim) for an application's tests,
in three forms, as a test needs them:

    tavosim          a daemon of the test's own, started for it and stopped
                     after it (function scope);
    tavosim_shared   one daemon for the whole run (per pytest-xdist worker),
                     reset to how it started before each test that uses it;
    tavosim_factory  starts as many daemons as the test asks for, each with
                     its own tree and faults, all stopped after the test.

Load it with `-p tavo.pytest_plugin` (an installed tavo registers it with
pytest by entry point). Then:

    def test_mtu(tavosim):
        with tavosim.session() as s:          # or tavo.Session(): the library
            s.set("/Port/Network/MTU", 9000)  # is pointed at this daemon
            assert s.get("/Port/Network/MTU") == 9000

    def test_two_adapters(tavosim_factory):
        a = tavosim_factory()
        b = tavosim_factory(tree={"nodes": [...]}, faults=["api=106,delay=50"])
        with a.session() as sa, b.session() as sb: ...

    @pytest.mark.tavosim(tree={"nodes": [...]}, faults=["api=106,delay=50"])
    def test_small_tree(tavosim): ...

    def test_hot_adapter(tavosim):
        tavosim.set("/Adapter/Temperature", 95)   # read-only for clients
        tavosim.fault("api=get_property_val,node=/Adapter/Serial,status=4")
        ...                                       # the application under test
        assert [r["call"] for r in tavosim.requests()] == [...]

Steering goes through tavosim's control socket; a command it refuses
raises tavo.ControlError with its reason. The shared daemon's tree is
tavosim's built-in one, or the file the ini option `tavosim_tree` names
(relative to the rootdir).

The daemon is the program tavosim, found by the TAVOSIM environment
variable, else on PATH. It listens on a port of its own choosing (--port 0)
on 127.0.0.1, so tests run in parallel under pytest-xdist, as any user,
without /etc/tavo.conf; TAVO_TCP_PORT names the test's daemon (tavosim
or tavosim_shared) for the test's duration. The sessions a daemon's
session() handed out are closed when the test ends, however it ends; a
daemon of tavosim or tavosim_factory is stopped then too. Every daemon
dies with the test process, from whichever thread it was started: a
SIGKILL of pytest leaves none behind.
"""

from __future__ import annotations

import ctypes
import json
import os
import pathlib
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import queue
import time
from typing import Any, BinaryIO, Callable, Dict, Iterable, List, Optional, Set, Tuple, Union

import pytest

import tavo
from tavo import ControlError

__all__ = ["TavoSim", "ControlError", "find_program"]

TreeSpec = Union[None, str, os.PathLike, Dict[str, Any]]

# How long tavosim may take to say it listens; it loads its tree first.
START_SECONDS = 10.0
# Bound of the sessions session() opens, so that a test against a stalled
# daemon fails instead of hanging.
SESSION_TIMEOUT = 10.0

_PR_SET_PDEATHSIG = 1
# The control socket, in the daemon's working directory. A Unix socket's
# path has room for 107 bytes and pytest's tmp_path can be deeper, so
# neither side names it by its full path: tavosim runs in that directory
# and binds the bare name, and the test process connects through
# /proc/self/fd/N/, N a descriptor of the directory. The socket thus lives
# with the test's other files (no directory elsewhere to leak when the test
# process is killed), and a deep tmp_path costs nothing.
_SOCKET_NAME = "control.sock"

# prctl is looked up here, once: the child between fork and exec must not
# dlopen (another thread of the test may hold the loader's lock).
try:
    _prctl = ctypes.CDLL(None, use_errno=True).prctl
except (OSError, AttributeError):
    _prctl = None


def _die_with_parent() -> None:
    """In the child before exec: SIGTERM when the thread that forked it
    ends, so that a killed pytest (SIGKILL included) leaves no daemon
    behind. That thread is the spawner below, which lives as long as the
    process."""
    if _prctl is not None:
        _prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


class _Spawner:
    """One thread of the process's own that starts every daemon.

    The kernel's parent-death signal follows the thread that forked, not
    the process: a daemon forked by a test's worker thread would be killed
    as soon as that thread ends. Forking from this thread, which lives until
    the process ends, ties the daemon to the process instead."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._jobs: "queue.SimpleQueue[Tuple[Callable[[], Any], queue.SimpleQueue]]" = \
            queue.SimpleQueue()
        self._thread: Optional[threading.Thread] = None
        self._pid = -1

    def run(self, job: Callable[[], Any]) -> Any:
        """job() on the spawner thread; its result, or its exception raised here."""
        with self._lock:
            # A forked test process has no spawner thread: it starts its own.
            if self._thread is None or self._pid != os.getpid() or not self._thread.is_alive():
                self._jobs = queue.SimpleQueue()
                self._thread = threading.Thread(target=self._serve, args=(self._jobs,),
                                                name="tavosim-spawner", daemon=True)
                self._pid = os.getpid()
                self._thread.start()
            jobs = self._jobs
        answer: queue.SimpleQueue = queue.SimpleQueue()
        jobs.put((job, answer))
        ok, value = answer.get()
        if not ok:
            raise value
        return value

    @staticmethod
    def _serve(jobs: queue.SimpleQueue) -> None:
        while True:
            job, answer = jobs.get()
            try:
                answer.put((True, job()))
            except BaseException as e:  # handed to the caller
                answer.put((False, e))


_spawner = _Spawner()


def find_program() -> str:
    """The tavosim to run: TAVOSIM, else the first on PATH (a full name,
    so that a test may change directory)."""
    named = os.environ.get("TAVOSIM")
    if named:
        return os.path.abspath(named)
    found = shutil.which("tavosim")
    if not found:
        raise FileNotFoundError("no tavosim: put it on PATH or name it in TAVOSIM")
    return found


class TavoSim:
    """One tavosim process, started by start() and ended by stop().

    tree:   None for the built-in tree, a file name, or a dict in the tree
            file's form ({"nodes": [...]}) written to a file for it;
    faults: fault rules, as tavosim's --fault takes them;
    workdir: the daemon's working directory, its own: the tree file, its
            standard error and its control socket go there (a new one,
            removed by stop(), when not given).

    Its steering (set, get, fault, requests, reset, ...) goes through
    tavosim's control socket, one JSON line a command; a refusal raises
    ControlError.
    """

    def __init__(self, tree: TreeSpec = None, faults: Iterable[str] = (),
                 workdir: Optional[os.PathLike] = None, program: Optional[str] = None):
        # A full name: the daemon runs in its working directory.
        self.program = os.path.abspath(program) if program else find_program()
        self._own_dir = workdir is None
        self.workdir = pathlib.Path(workdir or tempfile.mkdtemp(prefix="tavosim-"))
        self.tree = tree
        self.start_faults = list(faults)
        self.port = 0
        self.proc: Optional[subprocess.Popen] = None
        self.control_path: Optional[pathlib.Path] = None  # while it runs
        self._workdir_fd = -1  # the workdir, for the control socket's short name
        self._control: Optional[socket.socket] = None
        self._control_in: Optional[BinaryIO] = None
        self._stderr: Optional[BinaryIO] = None
        self._loaded_fault_ids: Set[int] = set()
        self._sessions: List[Any] = []
        self._sessions_lock = threading.Lock()

    # ---- life ----

    def start(self) -> "TavoSim":
        """Starts the daemon and waits until it listens; raises RuntimeError
        with tavosim's own message when it cannot start."""
        args = [self.program, "--port", "0"]
        if isinstance(self.tree, dict):
            path = self.workdir / "tree.json"
            path.write_text(json.dumps(self.tree))
            args += ["--tree", str(path)]
        elif self.tree is not None:
            args += ["--tree", os.fspath(self.tree)]
        for rule in self.start_faults:
            args += ["--fault", rule]
        try:
            self._workdir_fd = os.open(self.workdir, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
            args += ["--control", _SOCKET_NAME]
            self._stderr = open(self.workdir / "tavosim.stderr", "w+b")
            stderr = self._stderr
            self.proc = _spawner.run(lambda: subprocess.Popen(
                args, cwd=self.workdir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=stderr, preexec_fn=_die_with_parent))
            self.control_path = self.workdir / _SOCKET_NAME
            self.port = self._read_port()
            # The rules it starts with (the tree file's too) stay over reset().
            self._loaded_fault_ids = {f["id"] for f in self.faults()}
        except BaseException:
            self.stop()
            raise
        return self

    def _read_port(self) -> int:
        assert self.proc is not None and self.proc.stdout is not None
        deadline = time.monotonic() + START_SECONDS
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise RuntimeError(f"tavosim did not listen within {START_SECONDS} s")
            chunk = os.read(self.proc.stdout.fileno(), 256)
            if not chunk:
                self.proc.wait(5)
                raise RuntimeError(f"tavosim exited ({self.proc.returncode}): "
                                   f"{self.stderr().strip()}")
            line += chunk
        # "tavosim: serving N nodes on 127.0.0.1:PORT"
        return int(line.decode().strip().rsplit(":", 1)[1])

    def stop(self) -> None:
        """Closes the sessions session() opened and ends the daemon
        (SIGTERM, then SIGKILL after 5 s). Stopping twice does nothing."""
        self.close_sessions()
        self._close_control()
        ended_cleanly = True
        if self.proc is not None:
            if self.proc.poll() is not None:
                ended_cleanly = self.proc.returncode == 0  # killed or crashed before
            else:
                self.proc.terminate()
                try:
                    self.proc.wait(5)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
                    ended_cleanly = False
            if self.proc.stdout:
                self.proc.stdout.close()
            self.proc = None
        if self._stderr is not None:
            self._stderr.close()
            self._stderr = None
        # tavosim removes its socket when it ends; one that was killed (by a
        # test, say, to see the daemon go) leaves it behind in our workdir.
        if self.control_path is not None and not ended_cleanly:
            self.control_path.unlink(missing_ok=True)
        self.control_path = None
        if self._workdir_fd >= 0:
            os.close(self._workdir_fd)
            self._workdir_fd = -1
        if self._own_dir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self) -> "TavoSim":
        return self.start() if self.proc is None else self

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def stderr(self) -> str:
        """What the daemon has written on standard error so far."""
        try:
            return (self.workdir / "tavosim.stderr").read_text(errors="replace")
        except OSError:
            return ""

    @property
    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    # ---- clients ----

    def session(self, timeout: Optional[float] = SESSION_TIMEOUT) -> tavo.Session:
        """A tavo.Session on this daemon, closed at the latest by stop() (or,
        for the fixtures, when the test ends)."""
        s = tavo.Session(port=self.port, timeout=timeout)
        with self._sessions_lock:
            self._sessions.append(s)
        return s

    def aio_session(self, timeout: Optional[float] = SESSION_TIMEOUT):
        """A tavo.aio.Session on this daemon, not yet open: `async with
        tavosim.aio_session() as s:`. Closed at the latest by stop()."""
        import tavo.aio  # only for the tests that use it
        s = tavo.aio.Session(port=self.port, timeout=timeout)
        with self._sessions_lock:
            self._sessions.append(s)
        return s

    def close_sessions(self) -> None:
        """Closes every session this daemon's session() handed out."""
        with self._sessions_lock:
            sessions, self._sessions = self._sessions, []
        for s in sessions:
            s.close()

    # ---- steering, through the control socket ----

    def control(self, cmd: str, **fields: Any) -> Dict[str, Any]:
        """Sends one control command ({"cmd": cmd, **fields}) and returns
        tavosim's answer; raises ControlError when it refuses the command
        or cannot be reached."""
        line = json.dumps({"cmd": cmd, **fields}).encode() + b"\n"
        try:
            conn, answers = self._connection()
            conn.sendall(line)
            reply = answers.readline()
        except OSError as e:  # socket.timeout included
            self._close_control()
            raise ControlError(cmd, f"control socket: {e}{self._exit_note()}") from None
        if not reply.endswith(b"\n"):
            self._close_control()
            raise ControlError(cmd, f"the control socket closed{self._exit_note()}")
        answer = json.loads(reply)
        if not answer.get("ok", False):
            raise ControlError(cmd, str(answer.get("error", answer)))
        return answer

    def _connection(self) -> Tuple[socket.socket, BinaryIO]:
        """The control connection, opened on first use and kept: tavosim
        answers the commands of one connection in order."""
        if self._control is None or self._control_in is None:
            if self._workdir_fd < 0:
                raise OSError("tavosim is not running")
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                c.settimeout(SESSION_TIMEOUT)
                c.connect(f"/proc/self/fd/{self._workdir_fd}/{_SOCKET_NAME}")
            except BaseException:
                c.close()
                raise
            self._control, self._control_in = c, c.makefile("rb")
        return self._control, self._control_in

    def _close_control(self) -> None:
        if self._control_in is not None:
            self._control_in.close()
        if self._control is not None:
            self._control.close()
        self._control = self._control_in = None

    def _exit_note(self) -> str:
        """How the daemon ended, when it has."""
        if self.proc is None or self.proc.poll() is None:
            return ""
        return f" (tavosim exited {self.proc.returncode}: {self.stderr().strip()})"

    def set(self, path: str, value: tavo.Value) -> None:
        """Sets any property, read-only ones too (a counter, a status); the
        value must suit the property's type."""
        self.control("set", path=path, value=tavo._text(value))

    def get(self, path: str) -> str:
        """A property's value as tavosim holds it (an absolute path), without
        a client request (nothing enters the log)."""
        return self.control("get", path=path)["value"]

    def fault(self, rule: str) -> int:
        """Adds a fault rule, in the syntax of --fault, after the others (the
        first rule that matches applies); returns its id."""
        return self.control("fault_add", rule=rule)["id"]

    def remove_fault(self, rule_id: int) -> None:
        """Removes the fault rule of that id."""
        self.control("fault_remove", id=rule_id)

    def faults(self) -> List[Dict[str, Any]]:
        """The fault rules in force, in order: {"id": 1, "rule": "..."}."""
        return self.control("faults")["faults"]

    def clear_faults(self) -> None:
        """Removes every fault rule, those it started with too."""
        for f in self.faults():
            self.remove_fault(f["id"])

    def requests(self, clear: bool = False) -> List[Dict[str, Any]]:
        """The requests served and their answers since the start (or the last
        clear), oldest first, one dict each: {"connection", "api", "call",
        "status", "line"}. clear=True empties the log after reading it."""
        entries = self.control("log")["log"]
        if clear:
            self.control("log_clear")
        return entries

    def reset(self) -> None:
        """Back to how the daemon started: the tree as loaded, only the fault
        rules it started with, and an empty log."""
        self.control("reset")
        for f in self.faults():
            if f["id"] not in self._loaded_fault_ids:
                self.remove_fault(f["id"])
        self.control("log_clear")


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addini("tavosim_tree", "the tree file of the shared tavosim (tavosim_shared), "
                  "relative to the rootdir; tavosim's built-in tree when unset")


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "tavosim(tree=None, faults=()): the tree (a file or a dict) and fault "
        "rules of the test's tavosim")


@pytest.fixture
def tavosim(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch,
            tmp_path: pathlib.Path):
    """A tavosim of this test's own, started on a free port; the library
    connects to it (TAVO_TCP_PORT) until the test ends, when it is stopped."""
    marker = request.node.get_closest_marker("tavosim")
    options = dict(marker.kwargs) if marker else {}
    sim = TavoSim(workdir=tmp_path, **options)
    with sim:
        monkeypatch.setenv("TAVO_TCP_PORT", str(sim.port))
        yield sim


@pytest.fixture(scope="session")
def tavosim_shared_process(request: pytest.FixtureRequest,
                           tmp_path_factory: pytest.TempPathFactory):
    """The one tavosim of the run (of each pytest-xdist worker), started at
    its first use and stopped at the end of the run. Tests take it through
    tavosim_shared, which resets it for each of them."""
    tree: TreeSpec = request.config.getini("tavosim_tree") or None
    if tree is not None:
        tree = request.config.rootpath / str(tree)
    with TavoSim(tree=tree, workdir=tmp_path_factory.mktemp("tavosim-shared")) as sim:
        yield sim


@pytest.fixture
def tavosim_shared(tavosim_shared_process: TavoSim, monkeypatch: pytest.MonkeyPatch):
    """The run's shared tavosim, reset before the test to how it started
    (the tree as loaded, only its starting fault rules, an empty request
    log), or started afresh when a test before ended it; the library
    connects to it (TAVO_TCP_PORT) for the test, and the sessions its
    session() hands out are closed when the test ends."""
    sim = tavosim_shared_process
    if not sim.running:  # a test before ended it (to see a daemon go away, say)
        sim.stop()
        (sim.workdir / _SOCKET_NAME).unlink(missing_ok=True)  # left by a SIGKILL
        sim.start()
    sim.reset()
    monkeypatch.setenv("TAVO_TCP_PORT", str(sim.port))
    try:
        yield sim
    finally:
        sim.close_sessions()


@pytest.fixture
def tavosim_factory(tmp_path: pathlib.Path):
    """tavosim_factory(tree=None, faults=()) starts one more tavosim for the
    test and returns it (a TavoSim), each in its own working directory with
    its own tree; every one is stopped when the test ends. The library's
    port is left alone: use sim.session(), or tavo.Session(port=sim.port)."""
    started: List[TavoSim] = []
    lock = threading.Lock()

    def start(tree: TreeSpec = None, faults: Iterable[str] = ()) -> TavoSim:
        with lock:
            n = len(started)
            workdir = tmp_path / f"tavosim-{n}"
            workdir.mkdir()
            sim = TavoSim(tree=tree, faults=faults, workdir=workdir)
            started.append(sim)
        return sim.start()

    try:
        yield start
    finally:
        for sim in started:
            sim.stop()
