"""A pytest plugin: every test that asks for the fixture `tavosim` gets a
stand-in daemon of its own.

Load it with `-p tavo.pytest_plugin` (an installed tavo registers it with
pytest by entry point). Then:

    def test_mtu(tavosim):
        with tavosim.session() as s:          # or tavo.Session(): the library
            s.set("/Port/Network/MTU", 9000)  # is pointed at this daemon
            assert s.get("/Port/Network/MTU") == "9000"

    @pytest.mark.tavosim(tree={"nodes": [...]}, faults=["api=106,delay=50"])
    def test_small_tree(tavosim): ...

The daemon is the program tavosim, found by the TAVOSIM environment
variable, else on PATH. It listens on a port of its own choosing (--port 0)
on 127.0.0.1, so tests run in parallel under pytest-xdist, as any user,
without /etc/tavo.conf; TAVO_TCP_PORT names it for the test's duration. It
is stopped when the test ends, however it ends; it also dies with the test
process.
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
import time
from typing import Any, Dict, Iterable, List, Optional, Union

import pytest

import tavo

TreeSpec = Union[None, str, os.PathLike, Dict[str, Any]]

# How long tavosim may take to say it listens; it loads its tree first.
START_SECONDS = 10.0
# Bound of the sessions session() opens, so that a test against a stalled
# daemon fails instead of hanging.
SESSION_TIMEOUT = 10.0

_PR_SET_PDEATHSIG = 1


def _die_with_parent() -> None:
    """In the child before exec: SIGTERM when the test process dies, so that
    a killed pytest (SIGKILL included) leaves no daemon behind."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except (OSError, AttributeError):
        pass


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


class ControlError(Exception):
    """tavosim refused a control command, or has no control socket."""


class TavoSim:
    """One tavosim process, started by start() and ended by stop().

    tree:   None for the built-in tree, a file name, or a dict in the tree
            file's form ({"nodes": [...]}) written to a file for it;
    faults: fault rules, as tavosim's --fault takes them.
    """

    def __init__(self, tree: TreeSpec = None, faults: Iterable[str] = (),
                 workdir: Optional[os.PathLike] = None, program: Optional[str] = None):
        self.program = program or find_program()
        self._own_dir = workdir is None
        self.workdir = pathlib.Path(workdir or tempfile.mkdtemp(prefix="tavosim-"))
        self.tree = tree
        self.faults = list(faults)
        self.port = 0
        self.proc: Optional[subprocess.Popen] = None
        self.control_path: Optional[pathlib.Path] = None
        self._sessions: List[tavo.Session] = []

    # ---- life ----

    def start(self) -> "TavoSim":
        """Starts the daemon and waits until it listens."""
        args = [self.program, "--port", "0"]
        if isinstance(self.tree, dict):
            path = self.workdir / "tree.json"
            path.write_text(json.dumps(self.tree))
            args += ["--tree", str(path)]
        elif self.tree is not None:
            args += ["--tree", os.fspath(self.tree)]
        for rule in self.faults:
            args += ["--fault", rule]
        if _has_control(self.program):
            self.control_path = self.workdir / "control.sock"
            args += ["--control", str(self.control_path)]
        self._stderr = open(self.workdir / "tavosim.stderr", "w+b")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self._stderr, preexec_fn=_die_with_parent)
        try:
            self.port = self._read_port()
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
        for s in self._sessions:
            s.close()
        self._sessions.clear()
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(5)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            if self.proc.stdout:
                self.proc.stdout.close()
            self._stderr.close()
            self.proc = None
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
        """A tavo.Session on this daemon, closed at the latest by stop()."""
        s = tavo.Session(port=self.port, timeout=timeout)
        self._sessions.append(s)
        return s

    # ---- steering, through the control socket ----

    def control(self, command: Dict[str, Any]) -> Dict[str, Any]:
        """Sends one control command and returns the answer; raises
        ControlError when tavosim refuses it."""
        if self.control_path is None:
            raise ControlError(f"{self.program} has no --control socket")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
            c.settimeout(SESSION_TIMEOUT)
            c.connect(str(self.control_path))
            c.sendall(json.dumps(command).encode() + b"\n")
            data = b""
            while not data.endswith(b"\n"):
                chunk = c.recv(65536)
                if not chunk:
                    break
                data += chunk
        answer = json.loads(data or b"{}")
        if not answer.get("ok", False):
            raise ControlError(f"{command}: {answer.get('error', answer)}")
        return answer

    def set(self, path: str, value: tavo.Value) -> None:
        """Sets any property, read-only ones too (a counter, a status)."""
        self.control({"cmd": "set", "path": path, "value": tavo._text(value)})

    def fault(self, rule: str) -> None:
        """Adds a fault rule, in the syntax of --fault."""
        self.control({"cmd": "fault", "rule": rule})

    def clear_faults(self) -> None:
        """Removes every fault rule."""
        self.control({"cmd": "clear-faults"})

    def requests(self, clear: bool = False) -> List[Dict[str, Any]]:
        """The log of requests and answers since the start (or the last
        clear): one dict per request."""
        return self.control({"cmd": "log", "clear": clear}).get("log", [])

    def reset(self) -> None:
        """Puts the daemon back to its loaded tree, without faults added
        since and with an empty log."""
        self.control({"cmd": "reset"})


_control_known: Dict[str, bool] = {}


def _has_control(program: str) -> bool:
    """Whether this tavosim takes --control (asked once per program)."""
    if program not in _control_known:
        try:
            out = subprocess.run([program, "--help"], capture_output=True, text=True,
                                 timeout=10).stdout
        except (OSError, subprocess.SubprocessError):
            out = ""
        _control_known[program] = "--control" in out
    return _control_known[program]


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
