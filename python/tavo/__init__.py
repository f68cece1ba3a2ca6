"""tavo: the tree of the tavo2d adapter-management daemon, from Python.

A Session is one connection to the daemon; open as many as you like, in
any threads. Nodes are named by paths as tavoctl takes them:
"/Port/Network/MTU" walks name by name from the root, "#12" is the node of
tag 12 and "#12/Status" walks on from it.

    import tavo

    with tavo.Session() as s:
        print(s.get("/Adapter/Serial"))
        s.set("/Port/Network/MTU", 9000)
        for node in s.tree("/Port"):
            print(node.path, node.value)

Values are typed by the property's data type, as the daemon describes it:
get returns an int for an integer property, a bool for a boolean one, an
ipaddress.IPv4Address for an ipv4 one and a str for string and enum ones;
set takes the same types, or a str, and refuses another type with
TypeError before anything is sent. get_text returns the daemon's text as
it stands.

Failures raise tavo.Error, or one of its subclasses for the common cases
(NoDaemon, ConnectionLost, Timeout, Forked, NotFound, ReadOnly, OutOfRange,
InvalidValue), with the status code, the library's reason, the daemon's
text and the path.

A Session shared between threads takes their calls one at a time; the GIL
is released while a call waits for the daemon, and Ctrl-C ends the wait
with KeyboardInterrupt (the Session stays usable: the interrupted call's
answer is collected and dropped). A Session belongs to the process that
opened it: in a child after fork() its calls raise Forked and send
nothing; the child opens its own. tavo.aio has the same Session for
asyncio. The module never writes to standard output or standard error.
"""

from __future__ import annotations

import enum
import ipaddress
import math
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import _tavo
from ._version import __version__

__all__ = [
    "Session", "Node", "Kind", "Description", "Param", "Persistent", "Value",
    "Error", "NoDaemon", "ConnectionLost", "Timeout", "Forked", "NotFound", "ReadOnly",
    "OutOfRange", "InvalidValue", "ControlError", "status_text", "daemon_port",
    "library_version", "__version__",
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

# Why a call failed, by the library's reason codes (Error.reason).
REASON_NONE = 0
REASON_NO_DAEMON = 1
REASON_TIMEOUT = 2
REASON_CLOSED = 3
REASON_WRONG_ANSWER = 4
REASON_BAD_FRAME = 5
REASON_NO_MEMORY = 6
REASON_BAD_ARGUMENT = 7
REASON_FORKED = 8
REASON_BUSY = 9
REASON_WINDOW_FULL = 10
REASON_REFUSED = 11
REASON_FAILED_EARLIER = 12
REASON_IO = 14


def status_text(code: int) -> str:
    """The library's text of a status code ("Read only property" for 10)."""
    return _tavo.status_text(code)


def library_version() -> str:
    """The version text of the libtavo that is loaded ("10.0.727.65");
    tavo.__version__ is this package's."""
    return _tavo.library_version()


def daemon_port() -> int:
    """The port a new Session without `port` connects to: TAVO_TCP_PORT,
    else the port line of /etc/tavo.conf, else 4001."""
    return _tavo.daemon_port()


# ---- errors -----------------------------------------------------------------


class Error(Exception):
    """A failed call.

    status: the status code (tavo.READONLY, ...);
    reason: the library's reason when no answer came (tavo.REASON_TIMEOUT,
            ...), REASON_NONE when the daemon answered with the status;
    text:   the daemon's text of its last status when the daemon answered
            ("Read only property: /Adapter/Serial"), else the library's
            words ("no answer within 1.0 s"), else the code's text;
    path:   the path the call was given ("" when it took none);
    detail: what the module found wrong before sending anything, or "".

    str() says each of them once: the path (unless the text names it) and
    the text, or the detail.
    """

    def __init__(self, status: int, text: str, path: str = "", detail: str = "",
                 reason: int = REASON_NONE):
        super().__init__(status, text, path, detail)
        self.status = status
        self.text = text
        self.path = path
        self.detail = detail
        self.reason = reason

    def __str__(self) -> str:
        said = self.detail or self.text
        if self.path and self.path not in said:
            return f"{self.path}: {said}"
        return said


class ControlError(Exception):
    """A steering command of the pytest plugin's TavoSim failed: tavosim
    refused it (`error` is its text), or its control socket could not be
    reached.

    command: the command's name ("set", "fault_add", ...);
    error:   why, in tavosim's words when it refused.
    """

    def __init__(self, command: str, error: str):
        super().__init__(f"tavosim {command}: {error}")
        self.command = command
        self.error = error


class NoDaemon(Error):
    """No daemon answered on the port (nothing listens, or it refused the
    handshake); the text names the port."""


class ConnectionLost(Error):
    """The exchange failed and the connection is gone: every later call of
    the session fails the same way; open a new Session."""


class Timeout(ConnectionLost):
    """No answer came within the session's bound, connecting or in an
    exchange (the library's reason says so); the connection is gone as with
    ConnectionLost."""


class Forked(ConnectionLost):
    """The Session was opened by another process (this is a child after
    fork()): nothing was sent. The child opens a Session of its own."""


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

# Failures without an answer, by the library's reason.
_BY_REASON = {
    REASON_NO_DAEMON: NoDaemon,
    REASON_REFUSED: NoDaemon,
    REASON_TIMEOUT: Timeout,
    REASON_FORKED: Forked,
    REASON_CLOSED: ConnectionLost,
    REASON_WRONG_ANSWER: ConnectionLost,
    REASON_BAD_FRAME: ConnectionLost,
    REASON_FAILED_EARLIER: ConnectionLost,
    REASON_IO: ConnectionLost,
    REASON_BAD_ARGUMENT: InvalidValue,
}


def _translate(raw: BaseException, lookup: bool = False) -> Error:
    """The tavo.Error for a RawError of the compiled half. `lookup`: the
    call only resolved a path, so an unknown name or tag is NotFound."""
    status, reason, error, path, _last_code, last_text, detail = raw.args
    if reason == REASON_NO_DAEMON:
        status = INVALID_LO_ADDRESS  # as a blocking open returns it
    text = last_text or error or status_text(status)
    if reason != REASON_NONE:
        cls = _BY_REASON.get(reason, Error)
    elif lookup and status == INVALID_VALUE and not detail:
        cls = NotFound
    else:
        cls = _BY_STATUS.get(status, Error)
    return cls(status, text, path, detail, reason)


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
    value: a property's value, typed as Session.get returns it; None for
           groups and actions;
    datatype: a property's data type ("integer", ...), "none" for groups
           and actions.
    """

    path: str
    tag: int
    parent: int
    kind: Kind
    name: str
    value: "Value"
    description: str
    datatype: str = "none"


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


Value = Union[str, int, bool, ipaddress.IPv4Address, None]


def _text(value: Value) -> str:
    """A parameter row as the daemon takes it: booleans as "true"/"false",
    None as an empty row."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (str, int, ipaddress.IPv4Address)):
        return str(value)
    raise TypeError(f"a value is str, int, bool, IPv4Address or None, not {type(value).__name__}")


def from_text(datatype: str, text: str) -> Value:
    """A property's text as get returns it for its data type: int, bool,
    IPv4Address, else the text. A text that does not read as its type is
    returned as it stands."""
    if datatype == "integer":
        try:
            return int(text)
        except ValueError:
            return text
    if datatype == "boolean":
        return {"true": True, "false": False}.get(text, text)
    if datatype == "ipv4":
        try:
            return ipaddress.IPv4Address(text)
        except ValueError:
            return text
    return text


# What set takes besides str, by data type.
_TAKES = {
    "integer": ((int,), "an int"),
    "boolean": ((bool,), "a bool"),
    "ipv4": ((ipaddress.IPv4Address,), "an ipaddress.IPv4Address"),
}


def to_text(datatype: str, value: Any, path: str = "") -> str:
    """The text set sends for a value of a property of that data type;
    TypeError for a type the property does not take."""
    if isinstance(value, str):
        return value
    types, name = _TAKES.get(datatype, ((), ""))
    if isinstance(value, types) and not (datatype == "integer" and isinstance(value, bool)):
        return ("true" if value else "false") if datatype == "boolean" else str(value)
    takes = f"{name} or a str" if name else "a str"
    where = f"{path} is an {datatype} property" if datatype[0] in "aeiou" else \
        f"{path} is a {datatype} property"
    raise TypeError(f"{where}: it takes {takes}, not {type(value).__name__}")


def _join(path: str, name: str) -> str:
    return ("" if path == "/" else path.rstrip("/")) + "/" + name


_OPS = _tavo.OPS
_LAST_STATUS, _NODE_TAG, _NODE_NAME, _CHILD_TAGS, _PARENT_TAG, _DESCRIBE, _INSTANCES, _GET, \
    _SET, _RUN, _PARAMS, _PERSISTENT_NODES, _PERSISTENCE, _REFRESH = (
        _OPS[n] for n in ("last_status", "node_tag", "node_name", "child_tags", "parent_tag",
                          "describe", "instances", "get", "set", "run", "params",
                          "persistent_nodes", "persistence", "refresh"))
_KINDS = {k.value for k in Kind}
# Deepest path a node's path is followed up to the root before the tree is
# called broken (a cycle in the daemon's parent answers must not loop).
_MAX_DEPTH = 1024


def _kind(name: str) -> Union[Kind, str]:
    return Kind(name) if name in _KINDS else name


def _parse_path(path: str) -> Tuple[Optional[int], List[str]]:
    """(the tag a "#TAG" path starts at or None, the names after it); the
    whole path is checked before anything is sent."""
    rest = path
    start = None
    if rest.startswith("#"):
        digits = rest[1:].split("/", 1)[0]
        if not (digits.isascii() and digits.isdigit()):
            raise InvalidValue(INVALID_VALUE, status_text(INVALID_VALUE), path,
                               f'"{path}" is no #TAG')
        start = int(digits)
        rest = rest[1 + len(digits):]
    rest = rest[1:] if rest.startswith("/") else rest
    rest = rest[:-1] if rest.endswith("/") else rest
    names = rest.split("/") if rest else []
    for name in names:
        if not name:
            raise InvalidValue(INVALID_VALUE, status_text(INVALID_VALUE), path,
                               f'empty name in path "{path}"')
        if len(name) > _tavo.MAX_NAME_LENGTH:
            raise InvalidValue(INVALID_SIZE, status_text(INVALID_SIZE), path,
                               f"name longer than {_tavo.MAX_NAME_LENGTH} characters in path")
    return start, names


def _check_settings(port: Optional[int], timeout: Optional[float]) -> Tuple[int, int]:
    """The connection's port and bound in milliseconds, "as configured"
    for None (the library's rule: TAVO_TCP_PORT, /etc/tavo.conf, 4001; and
    TAVO_TIMEOUT_MS, read as the library reads it)."""
    if port is not None and (isinstance(port, bool) or not isinstance(port, int)
                             or not 1 <= port <= 65535):
        raise ValueError(f"port: an int from 1 to 65535, not {port!r}")
    if timeout is None:
        return (_tavo.PORT_CONFIGURED if port is None else port), _tavo.TIMEOUT_CONFIGURED
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
        raise ValueError(f"timeout: seconds, more than 0, not {timeout!r}")
    # Rounded up, so that a short bound never becomes none (0).
    bound_ms = 0 if math.isinf(timeout) else max(1, math.ceil(timeout * 1000))
    if bound_ms > 2**31 - 1:
        raise ValueError("timeout: at most 2147483 seconds")
    return (_tavo.PORT_CONFIGURED if port is None else port), bound_ms


# A plan is a generator: it yields (requests, path, lookup) for each round
# trip it needs, is sent the results back, and returns the call's result.
# tavo.Session runs plans with blocking exchanges, tavo.aio.Session with
# awaited ones: the calls' logic is written once.
Plan = Any


class _Calls:
    """The calls of a Session, as plans; `_types` caches each node's kind
    and data type by tag, for the connection's life."""

    _types: Dict[int, Tuple[str, str]]

    def _ref(self, path: Union[str, Node]) -> Plan:
        """(parent, tag, path) of a path or a Node."""
        if isinstance(path, Node):
            return path.parent, path.tag, path.path
        if not isinstance(path, str):
            raise TypeError(f"a path is a str or a Node, not {type(path).__name__}")
        start, names = _parse_path(path)
        parent, tag = 0, (_tavo.ROOT_TAG if start is None else start)
        if start is not None and not names:
            (parent,) = yield [(_PARENT_TAG, tag)], path, True
        for name in names:
            (found,) = yield [(_NODE_TAG, tag, _tavo.NODE_ANY, name)], path, True
            parent, tag = tag, found
        # Paths of nodes are written from the root: "/A/B", "/", "#12/A".
        if not path.startswith("#"):
            path = "/" + path.strip("/")
        return parent, tag, path

    def _learn(self, tag: int, facts: Tuple[str, str, int, int, str]) -> Description:
        self._types[tag] = (facts[0], facts[1])
        return Description(_kind(facts[0]), *facts[1:])

    def _node(self, parent: int, tag: int, path: Optional[str], under: str = "") -> Plan:
        """The Node of tag; with path None, a child of the node at `under`.
        Its name and description go in one round trip, with its value when
        it is known to be a property."""
        known = self._types.get(tag)
        requests = [(_NODE_NAME, tag), (_DESCRIBE, tag)]
        if known and known[0] == "property":
            requests.append((_GET, parent, tag))
        got = yield requests, path or under, False
        name, d = got[0], self._learn(tag, got[1])
        value = None
        if d.kind == Kind.PROPERTY:
            text = got[2] if len(got) > 2 else (yield [(_GET, parent, tag)], path or under, False)[0]
            value = from_text(d.datatype, text)
        return Node(path or _join(under, name), tag, parent, d.kind, name, value, d.description,
                    d.datatype)

    def _typed_get(self, path: Union[str, Node], typed: bool = True) -> Plan:
        parent, tag, p = yield from self._ref(path)
        known = path.datatype if isinstance(path, Node) else (self._types.get(tag) or (0, None))[1]
        if known is not None or not typed:
            (text,) = yield [(_GET, parent, tag)], p, False
        else:
            facts, text = yield [(_DESCRIBE, tag), (_GET, parent, tag)], p, False
            known = self._learn(tag, facts).datatype
        return from_text(known, text) if typed else text

    def _set(self, path: Union[str, Node], value: Any) -> Plan:
        if not isinstance(value, (str, int, ipaddress.IPv4Address)):
            raise TypeError("a value is a str, int, bool or ipaddress.IPv4Address, "
                            f"not {type(value).__name__}")
        parent, tag, p = yield from self._ref(path)
        if isinstance(value, str):
            text = value
        else:
            known = path.datatype if isinstance(path, Node) else \
                (self._types.get(tag) or (0, None))[1]
            if known is None:
                (facts,) = yield [(_DESCRIBE, tag)], p, False
                known = self._learn(tag, facts).datatype
            text = to_text(known, value, p)
        yield [(_SET, parent, tag, text)], p, False

    def _describe(self, path: Union[str, Node]) -> Plan:
        _parent, tag, p = yield from self._ref(path)
        (facts,) = yield [(_DESCRIBE, tag)], p, False
        return self._learn(tag, facts)

    def _params(self, path: Union[str, Node]) -> Plan:
        _parent, tag, p = yield from self._ref(path)
        (rows,) = yield [(_PARAMS, tag)], p, False
        return [Param(*row) for row in rows]

    def _instances(self, path: Union[str, Node]) -> Plan:
        parent, tag, p = yield from self._ref(path)
        last = p.rsplit("/", 1)[-1]
        if last and not last.startswith("#"):
            name = last
        else:
            (name,) = yield [(_NODE_NAME, tag)], p, False
        (found,) = yield [(_INSTANCES, parent, 0, name)], p, False
        return found

    def _path_of(self, tag: int, path: str) -> Plan:
        names: List[str] = []
        while tag != _tavo.ROOT_TAG:
            if len(names) >= _MAX_DEPTH:
                raise InvalidValue(INVALID_VALUE, status_text(INVALID_VALUE), path,
                                   "the chain of parents does not reach the root")
            name, tag = yield [(_NODE_NAME, tag), (_PARENT_TAG, tag)], path, False
            names.append(name)
            if tag == 0:  # a node outside the root's tree
                break
        return "/" + "/".join(reversed(names))

    def _run(self, path: Union[str, Node], positional: Sequence[Value],
             named: Dict[str, Value]) -> Plan:
        parent, tag, p = yield from self._ref(path)
        rows = [_text(v) for v in positional]
        if len(rows) > _tavo.MAX_PARAMS:
            raise TypeError(f"an action takes at most {_tavo.MAX_PARAMS} parameters")
        if named:
            (declared,) = yield [(_PARAMS, tag)], p, False
            names = [row[1] for row in declared]
            rows += [""] * (len(names) - len(rows))
            for key, value in named.items():
                if key not in names:
                    raise TypeError(f"{p} has no parameter {key!r} (it has {', '.join(names)})")
                i = names.index(key)
                if i < len(positional):
                    raise TypeError(f"parameter {key!r} given by position and by name")
                rows[i] = _text(value)
        (made,) = yield [(_RUN, parent, tag, "", rows)], p, False
        if not made:
            return []
        # What each created node is, in one round trip for all of them.
        got = yield [r for t in made for r in ((_PARENT_TAG, t), (_NODE_NAME, t))], p, False
        context = None if p.startswith("#") else (p.rsplit("/", 1)[0] or "/")
        paths: Dict[int, str] = {}
        placed = []
        for i, t in enumerate(made):
            up, name = got[2 * i], got[2 * i + 1]
            if up in paths:
                where = _join(paths[up], name)
            elif up == parent and context is not None:
                where = _join(context, name)
            else:
                where = yield from self._path_of(t, p)
            paths[t] = where
            placed.append((up, t, where))
        nodes = []
        for up, t, where in placed:
            nodes.append((yield from self._node(up, t, where)))
        return nodes

    def _persistent(self) -> Plan:
        (tags,) = yield [(_PERSISTENT_NODES,)], "", False
        if not tags:
            return []
        infos = yield [(_PERSISTENCE, t) for t in tags], "", False
        out = []
        for t, (action, context, rows) in zip(tags, infos):
            where = f"#{t}"
            out.append(Persistent((yield from self._path_of(t, where)),
                                  (yield from self._path_of(action, where)),
                                  (yield from self._path_of(context, where)), tuple(rows)))
        return out

    def _refresh(self, path: Union[str, Node]) -> Plan:
        _parent, tag, p = yield from self._ref(path)
        yield [(_REFRESH, tag)], p, False

    def _status(self) -> Plan:
        (last,) = yield [(_LAST_STATUS,)], "", False
        return tuple(last)

    def _children(self, tag: int, path: str) -> Plan:
        (kids,) = yield [(_CHILD_TAGS, tag)], path, False
        return kids


class Session(_Calls):
    """One connection to the daemon, from construction to close().

    port:    the daemon's port (1..65535); None connects where the library
             would (TAVO_TCP_PORT, else /etc/tavo.conf, else 4001).
    timeout: a bound in seconds on the connect and on every later exchange;
             None takes the library's (TAVO_TIMEOUT_MS, else none). A call
             that runs out of it raises Timeout.

    Any number of Sessions may be open at once, in any threads. Use it as a
    context manager, or call close().
    """

    # Requests one call may have in flight at once (a node's name and
    # description go out together, the created nodes of an action too).
    WINDOW = 8

    def __init__(self, port: Optional[int] = None, timeout: Optional[float] = None):
        self._types = {}
        port_arg, bound_ms = _check_settings(port, timeout)
        try:
            self._core = _tavo.Conn(port_arg, bound_ms, self.WINDOW)
        except _tavo.RawError as raw:
            raise _translate(raw) from None
        try:
            self._core.connect()
        except _tavo.RawError as raw:
            self._core.close()
            raise _translate(raw) from None
        except BaseException:
            self._core.close()
            raise

    # ---- life ----

    def close(self) -> None:
        """Closes the connection; later calls raise Error with status
        NOT_INITIALIZED. Closing twice does nothing."""
        core = getattr(self, "_core", None)
        if core is not None:
            core.close()

    @property
    def live(self) -> bool:
        """False once closed."""
        return self._core.live

    @property
    def port(self) -> int:
        """The port the connection went to."""
        return self._core.port

    @property
    def timeout(self) -> Optional[float]:
        """The bound in seconds on each call, None for none."""
        ms = self._core.timeout_ms
        return ms / 1000 if ms else None

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()

    def _do(self, plan: Plan) -> Any:
        """Runs a plan, one blocking exchange per round trip."""
        try:
            step = next(plan)
            while True:
                requests, path, lookup = step
                try:
                    got = self._core.exchange(requests, path)
                except _tavo.RawError as raw:
                    raise _translate(raw, lookup) from None
                step = plan.send(got)
        except StopIteration as done:
            return done.value

    # ---- calls ----

    def get(self, path: Union[str, Node]) -> Value:
        """The value of the property at `path` (or of a Node: no lookup),
        typed by its data type: int, bool, ipaddress.IPv4Address or str.
        A path costs one exchange per name before the read."""
        if type(path) is Node:  # the hot case, without the plan's layers
            try:
                return from_text(path.datatype, self._core.get(path.parent, path.tag, path.path))
            except _tavo.RawError as raw:
                raise _translate(raw) from None
        return self._do(self._typed_get(path))

    def get_text(self, path: Union[str, Node]) -> str:
        """The property's value as the daemon's text, unchanged."""
        return self._do(self._typed_get(path, typed=False))

    def set(self, path: Union[str, Node], value: Value) -> None:
        """Writes a property: a str as it stands, or a value of the
        property's type (int, bool, ipaddress.IPv4Address); another type
        raises TypeError and sends no write."""
        self._do(self._set(path, value))

    def node(self, path: Union[str, Node]) -> Node:
        """The Node at `path`, read now."""
        return self._do(self._node_at(path))

    def _node_at(self, path: Union[str, Node]) -> Plan:
        parent, tag, p = yield from self._ref(path)
        return (yield from self._node(parent, tag, p))

    def describe(self, path: Union[str, Node]) -> Description:
        """The node's kind, data type, limits and description."""
        return self._do(self._describe(path))

    def params(self, path: Union[str, Node]) -> List[Param]:
        """The parameters of the action at `path`, in order."""
        return self._do(self._params(path))

    def instances(self, path: Union[str, Node]) -> List[int]:
        """The instance numbers of the node at `path` ([] when it has none)."""
        return self._do(self._instances(path))

    def run(self, path: Union[str, Node], *positional: Value, **named: Value) -> List[Node]:
        """Runs the action at `path` in its parent group and returns the
        nodes it created, in creation order.

        Parameters go by position, or by name (`Address="10.0.0.9"`); rows
        not given are sent empty, so that the daemon uses their defaults.
        """
        return self._do(self._run(path, positional, named))

    def persistent(self) -> List[Persistent]:
        """The daemon's persistent nodes and the calls that made them."""
        return self._do(self._persistent())

    def refresh(self, path: Union[str, Node] = "/") -> None:
        """Asks the daemon to read the group at `path` afresh."""
        self._do(self._refresh(path))

    def status(self) -> Tuple[int, str]:
        """The daemon's last status: the code and text of its last request."""
        return self._do(self._status())

    def tree(self, path: Union[str, Node] = "/") -> Iterator[Node]:
        """The node at `path` and everything below it, depth first in the
        daemon's order, as a generator: each node is read when it is
        reached, so the first arrives at once on a tree of any size."""
        parent, tag, p = self._do(self._ref(path))
        # (parent, tag, path, the parent's path): a child's path is known
        # once its name has been read, as it is reached.
        stack: List[Tuple[int, int, Optional[str], str]] = [(parent, tag, p, "")]
        while stack:
            parent, tag, p, under = stack.pop()
            node = self._do(self._node(parent, tag, p, under))
            yield node
            if node.kind == Kind.GROUP:
                kids = self._do(self._children(tag, node.path))
                stack.extend((tag, t, None, node.path) for t in reversed(kids))
