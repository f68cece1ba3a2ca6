# Type stub of the module tavo (see its docstrings for what each call does).
import enum
from typing import Any, Iterator, List, NamedTuple, Optional, Tuple, Union

SUCCESS: int
FAILURE: int
IN_USE: int
INVALID_VALUE: int
VALUE_OUT_OF_RANGE: int
INVALID_SIZE: int
MISSING_MANDATORY_PARAM: int
READONLY: int
NOT_INITIALIZED: int
INVALID_LO_ADDRESS: int

def status_text(code: int) -> str: ...
def daemon_port() -> int: ...

class Error(Exception):
    status: int
    text: str
    path: str
    detail: str
    def __init__(self, status: int, text: str, path: str = ..., detail: str = ...) -> None: ...

class NoDaemon(Error): ...
class ConnectionLost(Error): ...
class Timeout(ConnectionLost): ...
class NotFound(Error): ...
class ReadOnly(Error): ...
class OutOfRange(Error): ...
class InvalidValue(Error): ...

class Kind(str, enum.Enum):
    GROUP = "group"
    PROPERTY = "property"
    ACTION = "action"

class Node(NamedTuple):
    path: str
    tag: int
    parent: int
    kind: Kind
    name: str
    value: Optional[str]
    description: str

class Description(NamedTuple):
    kind: Kind
    datatype: str
    minval: int
    maxval: int
    description: str

class Param(NamedTuple):
    mandatory: bool
    name: str
    description: str
    datatype: str
    list: str
    minval: int
    maxval: int

class Persistent(NamedTuple):
    node: str
    action: str
    context: str
    params: Tuple[str, ...]

Value = Union[str, int, bool, None]
Path = Union[str, Node]

class Session:
    def __init__(self, port: Optional[int] = ..., timeout: Optional[float] = ...) -> None: ...
    def close(self) -> None: ...
    @property
    def live(self) -> bool: ...
    def __enter__(self) -> Session: ...
    def __exit__(self, *exc: Any) -> None: ...
    def get(self, path: Path) -> str: ...
    def set(self, path: Path, value: Value) -> None: ...
    def node(self, path: Path) -> Node: ...
    def describe(self, path: Path) -> Description: ...
    def params(self, path: Path) -> List[Param]: ...
    def instances(self, path: Path) -> List[int]: ...
    def run(self, path: Path, *positional: Value, **named: Value) -> List[Node]: ...
    def persistent(self) -> List[Persistent]: ...
    def refresh(self, path: Path = ...) -> None: ...
    def status(self) -> Tuple[int, str]: ...
    def tree(self, path: Path = ...) -> Iterator[Node]: ...
