# SPDX-License-Identifier: MIT
"""The page's test rig: tavosim, a real cockpit-ws serving a local session
with the page installed in a data directory of its own, and headless
Chromium. Every server takes a free port of 127.0.0.1; nothing of the
host's (its "/etc/tavo.conf", port 4001, ~/.local/share) is used.

The locations come from the environment, as ctest sets them:
TAVOSIM, TAVOCTL (the build's programs) and TAVO_COCKPIT_DIST (the built
page); TAVO_COCKPIT_SHOTS names where screenshots go."""
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
COCKPIT_WS = "/usr/lib/cockpit/cockpit-ws"


def missing_prerequisites():
    """Why the browser tests cannot run here, or None."""
    from browser import chromium_paths
    browser, driver = chromium_paths()
    if not browser or not driver:
        return "chromium and chromium-driver are not installed"
    if not os.access(COCKPIT_WS, os.X_OK):
        return "cockpit-ws is not installed"
    if not shutil.which("cockpit-bridge"):
        return "cockpit-bridge is not installed"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed"
    for var in ("TAVOSIM", "TAVOCTL"):
        if not os.environ.get(var):
            return f"{var} is not set (run through ctest)"
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, seconds=15, step=0.05, what="a condition"):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what}")


class Sim:
    """tavosim with a control socket and a state file, stopped and started
    again on the same port."""

    def __init__(self, work, tree=None):
        self.work = work
        self.tree = None
        if tree is not None:
            self.tree = os.path.join(work, "tree.json")
            with open(self.tree, "w") as f:
                json.dump(tree, f)
        self.state = os.path.join(work, "state.json")
        self.control_path = os.path.join(work, "control.sock")
        self.port = 0
        self.proc = None
        self.start()

    def start(self):
        argv = [os.environ["TAVOSIM"], "--port", str(self.port), "--state", self.state,
                "--control", self.control_path]
        if self.tree:
            argv += ["--tree", self.tree]
        log = open(os.path.join(self.work, "sim.log"), "ab")
        out = os.path.join(self.work, "sim.out")
        for attempt in range(50):
            with open(out, "w") as o:
                self.proc = subprocess.Popen(argv, stdout=o, stderr=log, stdin=subprocess.DEVNULL)
            try:
                line = wait_for(lambda: self.proc.poll() is None and _serving(out) or
                                (self.proc.poll() is not None and "exited"), 15,
                                what="tavosim to serve")
            except AssertionError:
                self.proc.kill()
                raise
            if line != "exited":
                self.port = int(line)
                return
            # The port of a stopped sim may still be held for a moment.
            time.sleep(0.1)
        raise AssertionError("tavosim did not start: see sim.log")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc = None

    def control(self, **cmd):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(10)
            s.connect(self.control_path)
            s.sendall((json.dumps(cmd) + "\n").encode())
            buf = b""
            while not buf.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
        answer = json.loads(buf)
        assert answer.get("ok"), answer
        return answer

    def set(self, path, value):
        self.control(cmd="set", path=path, value=str(value))

    def get(self, path):
        return self.control(cmd="get", path=path)["value"]

    def tavoctl(self, *argv, check=True):
        return subprocess.run([os.environ["TAVOCTL"], "--port", str(self.port), "--timeout", "10",
                               *argv], capture_output=True, text=True, check=check)


def _serving(out):
    with open(out) as f:
        m = re.search(r"serving \d+ nodes on 127\.0\.0\.1:(\d+)", f.read())
    return m.group(1) if m else None


class Console:
    """cockpit-ws with a local session: the bridge runs as this user, finds
    the page in its own data directory and spawns tavoctl with the daemon's
    port in TAVO_TCP_PORT."""

    def __init__(self, work, daemon_port, dist=None):
        dist = dist or os.environ.get("TAVO_COCKPIT_DIST") or os.path.join(TOP, "cockpit", "dist")
        data = os.path.join(work, "data")
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(data, "cockpit"), exist_ok=True)
        os.makedirs(home, exist_ok=True)
        shutil.copytree(dist, os.path.join(data, "cockpit", "tavo"))
        self.port = free_port()
        env = dict(os.environ)
        env.update({
            "TAVO_TCP_PORT": str(daemon_port),
            "PATH": os.path.dirname(os.environ["TAVOCTL"]) + os.pathsep + env.get("PATH", ""),
            "XDG_DATA_DIRS": data + os.pathsep + "/usr/share",
            "XDG_DATA_HOME": os.path.join(home, "share"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_RUNTIME_DIR": tempfile.mkdtemp(prefix="run-", dir=work),
            "HOME": home,
        })
        env.pop("TAVO_TIMEOUT_MS", None)
        self.proc = subprocess.Popen(
            [COCKPIT_WS, "--port", str(self.port), "--address", "127.0.0.1",
             "--local-session=cockpit-bridge"],
            env=env, stdin=subprocess.DEVNULL,
            stdout=open(os.path.join(work, "ws.log"), "wb"), stderr=subprocess.STDOUT,
            start_new_session=True)
        wait_for(self._up, 20, what="cockpit-ws to listen")

    def _up(self):
        if self.proc.poll() is not None:
            raise AssertionError("cockpit-ws exited: see ws.log")
        try:
            with socket.create_connection(("127.0.0.1", self.port), 0.5):
                return True
        except OSError:
            return False

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/cockpit/@localhost/tavo/index.html"

    def stop(self):
        if self.proc.poll() is None:
            # The session's bridge and its children go with cockpit-ws.
            os.killpg(self.proc.pid, 15)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)
                self.proc.wait(10)


def bulk_tree(total=2000, bulk=200):
    """A tree of `total` nodes below the root: a group Bulk of `bulk` integer
    properties, and racks of cards with a few properties each."""
    nodes = [{"kind": "group", "name": "Bulk", "children": [
        {"kind": "property", "name": f"Counter{i:03d}", "datatype": "integer",
         "min": 0, "max": 1000000, "value": i} for i in range(bulk)]}]
    left = total - bulk - 1
    rack = 0
    while left > 0:
        cards = []
        left -= 1
        for c in range(10):
            if left <= 0:
                break
            left -= 1
            props = []
            for p in range(18):
                if left <= 0:
                    break
                left -= 1
                props.append({"kind": "property", "name": f"Value{p}", "datatype": "integer",
                              "value": p})
            cards.append({"kind": "group", "name": f"Card{c}", "children": props})
        nodes.append({"kind": "group", "name": f"Rack{rack}", "children": cards})
        rack += 1
    return {"description": "A large tree", "nodes": nodes}


def count_nodes(tree):
    def n(nodes):
        return sum(1 + n(x.get("children", [])) for x in nodes)
    return n(tree["nodes"])
