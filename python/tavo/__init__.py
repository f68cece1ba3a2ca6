# SPDX-License-Identifier: MIT
"""tavo: the tree of the tavo2d adapter-management daemon, from Python.

A Session is the process's one connection to the daemon; nodes are named by
paths as tavoctl takes them: "/Port/Network/MTU" walks name by name from the
root, "#12" is the node of tag 12 and "#12/Status" walks on from it.

    import tavo

    with tavo.Session() as s:
        print(s.get("/Adapter/Serial"))
        s.set("/Port/Network/MTU", 9000)
        for node in s.tree("/Port"):
            print(node.path, node.value)

Failures raise tavo.Error, or one of its subclasses for the common cases
(NoDaemon, ConnectionLost, Timeout, NotFound, ReadOnly, OutOfRange,
InvalidValue), with the status code, the daemon's text and the path.

Each call drops the GIL while it waits for the daemon; calls from several
threads on one session are taken one at a time.
"""

from __future__ import annotations

import enum
import math
import os
import threading
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Tuple, Union

from . import _tavo

__all__ = [
    "Session", "Node", "Kind", "Description", "Param", "Persistent",
    "Error", "NoDaemon", "ConnectionLost", "Timeout", "NotFound", "ReadOnly",
    "OutOfRange", "InvalidValue", "status_text", "daemon_port",
]

# Status codes of the library and the daemon (the C header's names).
SUCCESS = 0
FAILURE = 1
IN_USE = 4
INVALID_VALUE = 6
VALUE_OUT_OF_RANGE = 7
INVALID_SIZE = 8
MISSING_MANDATORY_PARAM = 9
READONLY = 10
NOT_INITIALIZED = 12
INVALID_LO_ADDRESS = 13


def status_text(code: int) -> str:
    """The library's text of a status code ("Read only property" for 10)."""
    return _tavo.status_text(code)


def daemon_port() -> int:
    """The port a new Session without `port` connects to: TAVO_TCP_PORT,
    else the port line of /etc/tavo.conf, else 4001."""
    return _tavo.daemon_port()


# ---- errors -----------------------------------------------------------------


class Error(Exception):
    """A failed call.

    status: the status code (tavo.READONLY, ...);
    text:   the daemon's text of its last status when the daemon answered
            ("Read only property: /Adapter/Serial"), else the code's text;
    path:   the path the call was given ("" when it took none);
    detail: what the library found wrong before sending anything, or "".
    """

    def __init__(self, status: int, text: str, path: str = "", detail: str = ""):
        super().__init__(status, text, path, detail)
        self.status = status
        self.text = text
        self.path = path
        self.detail = detail

    def __str__(self) -> str:
        parts = [self.path] if self.path else []
        parts.append(self.text)
        if self.detail:
            parts.append(self.detail)
        return ": ".join(parts)


class NoDaemon(Error):
    """No daemon answered on the port (nothing listens, or it refused)."""


class ConnectionLost(Error):
    """The exchange failed and the connection is gone: every later call of
    the session fails the same way; open a new Session."""


class Timeout(ConnectionLost):
    """The session's time bound ran out, connecting or in an exchange; the
    connection is gone as with ConnectionLost."""


class NotFound(Error):
    """The path names no node: a name or tag the daemon does not know."""


class ReadOnly(Error):
    """The property cannot be written by clients."""


class OutOfRange(Error):
    """The value is outside the property's or parameter's limits."""


class InvalidValue(Error):
    """The value or argument is refused: the wrong form, the wrong size, a
    missing mandatory parameter, or a node of the wrong kind."""


# Daemon answers by status code; anything else is a plain Error.
_BY_STATUS = {
    INVALID_LO_ADDRESS: NoDaemon,
    READONLY: ReadOnly,
    VALUE_OUT_OF_RANGE: OutOfRange,
    INVALID_VALUE: InvalidValue,
    INVALID_SIZE: InvalidValue,
    MISSING_MANDATORY_PARAM: InvalidValue,
}


def _translate(raw: BaseException, bound_ms: int, lookup: bool = False) -> Error:
    """The tavo.Error for a RawError of the compiled half. `lookup`: the
    call only resolved a path, so an unknown name or tag is NotFound."""
    code, text, detail, _last_code, last_text, lost, elapsed_ms, path = raw.args
    if last_text:
        text = last_text
    cls = _BY_STATUS.get(code, Error)
    # A bounded call that failed after its whole bound ran out of time; the
    # C layer reports that as a lost connection (or no daemon, connecting).
    if bound_ms > 0 and (lost or code == INVALID_LO_ADDRESS) and elapsed_ms >= bound_ms - 1:
        cls = Timeout
    elif lost:
        cls = ConnectionLost
    elif lookup and code == INVALID_VALUE and not detail:
        cls = NotFound
    return cls(code, text, path, detail)


# ---- records ------------------------------------------------------------------


class Kind(str, enum.Enum):
    """The kind of a node."""

    GROUP = "group"
    PROPERTY = "property"
    ACTION = "action"

    def __str__(self) -> str:
        return self.value


class Node(NamedTuple):
    """One node of the tree, as read when it was reached.

    path:  its path from the root ("/Port/Network/MTU");
    tag, parent: its tag and its parent's (0 for the root);
    kind:  Kind.GROUP, Kind.PROPERTY or Kind.ACTION;
    name, description: as the daemon has them;
    value: a property's value, None for groups and actions.
    """

    path: str
    tag: int
    parent: int
    kind: Kind
    name: str
    value: Optional[str]
    description: str


class Description(NamedTuple):
    """What the daemon reports about a node: its kind, the data type of a
    property ("string", "integer", "boolean", "ipv4", "enum"; "none" for
    groups and actions), its limits and description."""

    kind: Kind
    datatype: str
    minval: int
    maxval: int
    description: str


class Param(NamedTuple):
    """One parameter of an action; `list` holds an enum's words."""

    mandatory: bool
    name: str
    description: str
    datatype: str
    list: str
    minval: int
    maxval: int


class Persistent(NamedTuple):
    """A persistent node and the call that made it: the action, its context
    group (paths) and the six parameter rows as they were sent."""

    node: str
    action: str
    context: str
    params: Tuple[str, ...]


Value = Union[str, int, bool, None]


def _text(value: Value) -> str:
    """A value as the daemon takes it: booleans as "true"/"false", None as
    an empty row."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (str, int)):
        return str(value)
    raise TypeError(f"a value is str, int, bool or None, not {type(value).__name__}")


def _join(path: str, name: str) -> str:
    return ("" if path == "/" else path.rstrip("/")) + "/" + name


# ---- the session --------------------------------------------------------------

# Whether a Session of this process has set the library's time bound, which
# outlives the session: a later session without `timeout` puts the
# environment's bound back.
_timeout_set = False
_open_lock = threading.Lock()


def _env_timeout_ms() -> int:
    text = os.environ.get("TAVO_TIMEOUT_MS", "")
    return int(text) if text.isdigit() and text.isascii() else 0


class Session:
    """The process's connection to the daemon, from construction to close().

    port:    the daemon's port (1..65535); None connects where the library
             would (TAVO_TCP_PORT, else /etc/tavo.conf, else 4001).
    timeout: a bound in seconds on the connect and on every later exchange;
             None keeps the library's (TAVO_TIMEOUT_MS, else none). A call
             that runs out of it raises Timeout.

    At most one session is live in a process (the library keeps one
    connection); opening a second raises Error with status IN_USE. Use it as
    a context manager, or call close().
    """

    def __init__(self, port: Optional[int] = None, timeout: Optional[float] = None):
        global _timeout_set
        if port is not None and (isinstance(port, bool) or not isinstance(port, int)
                                 or not 1 <= port <= 65535):
            raise ValueError(f"port: an int from 1 to 65535, not {port!r}")
        if timeout is None:
            # -1 leaves the library's bound as it is.
            bound_ms = _env_timeout_ms() if _timeout_set else -1
        else:
            if not timeout > 0:
                raise ValueError(f"timeout: seconds, more than 0, not {timeout!r}")
            # Rounded up, so that a short bound never becomes none (0).
            bound_ms = 0 if math.isinf(timeout) else max(1, math.ceil(timeout * 1000))
            if bound_ms > 2**31 - 1:
                raise ValueError("timeout: at most 2147483 seconds")
        self._bound_ms = bound_ms if bound_ms >= 0 else _env_timeout_ms()
        with _open_lock:
            if timeout is not None:
                _timeout_set = True
            # The library takes its port from TAVO_TCP_PORT when it connects;
            # the caller's value is put back right after.
            saved = os.environ.get("TAVO_TCP_PORT")
            if port is not None:
                os.environ["TAVO_TCP_PORT"] = str(port)
            try:
                self._core = _tavo.Core(bound_ms)
            except _tavo.RawError as raw:
                raise _translate(raw, self._bound_ms) from None
            finally:
                if port is not None:
                    if saved is None:
                        del os.environ["TAVO_TCP_PORT"]
                    else:
                        os.environ["TAVO_TCP_PORT"] = saved

    # ---- life ----

    def close(self) -> None:
        """Closes the connection (TAVO_exit); later calls raise Error with
        status NOT_INITIALIZED. Closing twice does nothing."""
        core = getattr(self, "_core", None)
        if core is not None:
            core.close()

    @property
    def live(self) -> bool:
        """False once closed."""
        return self._core.live

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()

    # ---- paths ----

    def _call(self, fn, *args, lookup: bool = False):
        try:
            return fn(*args)
        except _tavo.RawError as raw:
            raise _translate(raw, self._bound_ms, lookup) from None

    def _ref(self, path: Union[str, Node]) -> Tuple[int, int, str]:
        """(parent, tag, path) of a path or a Node."""
        if isinstance(path, Node):
            return path.parent, path.tag, path.path
        if not isinstance(path, str):
            raise TypeError(f"a path is a str or a Node, not {type(path).__name__}")
        parent, tag = self._call(self._core.lookup, path, lookup=True)
        # Paths of nodes are written from the root: "/A/B", "/", "#12/A".
        if not path.startswith("#"):
            path = "/" + path.strip("/")
        return parent, tag, path

    def _node(self, parent: int, tag: int, path: Optional[str], under: str = "") -> Node:
        """The Node of tag; with path None, a child of the node at `under`."""
        name, kind, _datatype, _lo, _hi, description, value = self._call(
            self._core.facts, parent, tag, path or under)
        if path is None:
            path = _join(under, name)
        return Node(path, tag, parent, Kind(kind) if kind in _KINDS else kind, name, value,
                    description)

    # ---- calls ----

    def get(self, path: Union[str, Node]) -> str:
        """The value of the property at `path` (or of a Node: no lookup).
        A path costs one exchange per name before the read."""
        if type(path) is Node:  # the hot case, without the lookup's layers
            try:
                return self._core.get(path.parent, path.tag, path.path)
            except _tavo.RawError as raw:
                raise _translate(raw, self._bound_ms) from None
        parent, tag, p = self._ref(path)
        return self._call(self._core.get, parent, tag, p)

    def set(self, path: Union[str, Node], value: Value) -> None:
        """Writes a property: str, int, or bool ("true"/"false")."""
        parent, tag, p = self._ref(path)
        self._call(self._core.set, parent, tag, _text(value), p)

    def node(self, path: Union[str, Node]) -> Node:
        """The Node at `path`, read now."""
        parent, tag, p = self._ref(path)
        return self._node(parent, tag, p)

    def describe(self, path: Union[str, Node]) -> Description:
        """The node's kind, data type, limits and description."""
        _parent, tag, p = self._ref(path)
        _name, kind, datatype, lo, hi, description, _value = self._call(
            self._core.facts, _parent, tag, p)
        return Description(Kind(kind) if kind in _KINDS else kind, datatype, lo, hi, description)

    def params(self, path: Union[str, Node]) -> List[Param]:
        """The parameters of the action at `path`, in order."""
        _parent, tag, p = self._ref(path)
        return [Param(*row) for row in self._call(self._core.params, tag, p)]

    def instances(self, path: Union[str, Node]) -> List[int]:
        """The instance numbers of the node at `path` ([] when it has none)."""
        parent, tag, p = self._ref(path)
        last = p.rsplit("/", 1)[-1]
        name = last if last and not last.startswith("#") else self._call(self._core.name_of, tag, p)
        return self._call(self._core.instances, parent, name, p)

    def run(self, path: Union[str, Node], *positional: Value, **named: Value) -> List[Node]:
        """Runs the action at `path` in its parent group and returns the
        nodes it created, in creation order.

        Parameters go by position, or by name (`Address="10.0.0.9"`); rows
        not given are sent empty, so that the daemon uses their defaults.
        """
        parent, tag, p = self._ref(path)
        rows = [_text(v) for v in positional]
        if len(rows) > _tavo.MAX_PARAMS:
            raise TypeError(f"an action takes at most {_tavo.MAX_PARAMS} parameters")
        if named:
            names = [prm.name for prm in self.params(Node(p, tag, parent, Kind.ACTION, "", None, ""))]
            rows += [""] * (len(names) - len(rows))
            for key, value in named.items():
                if key not in names:
                    raise TypeError(f"{p} has no parameter {key!r} (it has {', '.join(names)})")
                i = names.index(key)
                if i < len(positional):
                    raise TypeError(f"parameter {key!r} given by position and by name")
                rows[i] = _text(value)
        made = self._call(self._core.run, parent, tag, rows, p)
        context = None if p.startswith("#") else (p.rsplit("/", 1)[0] or "/")
        paths: Dict[int, str] = {}
        nodes = []
        for t in made:
            up = self._call(self._core.parent_of, t, p)
            name = self._call(self._core.name_of, t, p)
            if up in paths:
                where = _join(paths[up], name)
            elif up == parent and context is not None:
                where = _join(context, name)
            else:
                where = self._call(self._core.path_of, t)
            paths[t] = where
            nodes.append(self._node(up, t, where))
        return nodes

    def persistent(self) -> List[Persistent]:
        """The daemon's persistent nodes and the calls that made them."""
        out = []
        for t in self._call(self._core.persistent_nodes):
            action, context, rows = self._call(self._core.persistence, t)
            out.append(Persistent(self._call(self._core.path_of, t),
                                  self._call(self._core.path_of, action),
                                  self._call(self._core.path_of, context), tuple(rows)))
        return out

    def refresh(self, path: Union[str, Node] = "/") -> None:
        """Asks the daemon to read the group at `path` afresh."""
        _parent, tag, p = self._ref(path)
        self._call(self._core.refresh, tag, p)

    def status(self) -> Tuple[int, str]:
        """The daemon's last status: the code and text of its last request."""
        return self._call(self._core.status)

    def tree(self, path: Union[str, Node] = "/") -> Iterator[Node]:
        """The node at `path` and everything below it, depth first in the
        daemon's order, as a generator: each node is read when it is
        reached, so the first arrives at once on a tree of any size."""
        parent, tag, p = self._ref(path)
        # (parent, tag, path, the parent's path): a child's path is known
        # once its name has been read, as it is reached.
        stack: List[Tuple[int, int, Optional[str], str]] = [(parent, tag, p, "")]
        while stack:
            parent, tag, p, under = stack.pop()
            node = self._node(parent, tag, p, under)
            yield node
            if node.kind == Kind.GROUP:
                kids = self._call(self._core.children, tag, node.path)
                stack.extend((tag, t, None, node.path) for t in reversed(kids))

_KINDS = {k.value for k in Kind}
