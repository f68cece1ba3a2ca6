# SPDX-License-Identifier: MIT
"""tavo.aio: the tavo Session for asyncio.

    import asyncio, tavo.aio

    async def main():
        async with tavo.aio.Session(timeout=5) as s:
            print(await s.get("/Port/Network/MTU"))
            await s.set("/Port/Network/MTU", 9000)
            mtus = await asyncio.gather(*(s.get(f"/Port/{i}/MTU") for i in range(8)))
            async for node in s.tree("/Port"):
                print(node.path, node.value)

The connection is driven by the event loop's readers and writers on its
descriptor: no thread waits for the daemon. Calls may run at once on one
Session: their requests go out back to back, up to `window` in flight, and
the daemon answers them in order, so that gathered calls cost about one
round trip between them. The calls, their values and their errors are
those of tavo.Session. A cancelled call's answer is collected and dropped.
"""

from __future__ import annotations

import asyncio
import collections
from typing import Any, AsyncIterator, Deque, List, Optional, Tuple, Union

from . import (
    Description, Error, Kind, Node, Param, Persistent, Value, _Calls, _LAST_STATUS, _check_settings,
    _tavo, _translate,
)

__all__ = ["Session"]

# Requests that change the daemon: a failed one is never sent twice.
_WRITES = {_tavo.OPS["set"], _tavo.OPS["run"], _tavo.OPS["refresh"]}


class Session(_Calls):
    """One non-blocking connection to the daemon, for one event loop.

    port, timeout: as tavo.Session's;
    window: how many requests may be in flight at once (1 .. 4096).

    Open it with `async with` or `await session.open()`; close() (or
    `await session.aclose()`) ends it, failing the calls still waiting.
    """

    def __init__(self, port: Optional[int] = None, timeout: Optional[float] = None, *,
                 window: int = 64):
        if isinstance(window, bool) or not isinstance(window, int) or not 1 <= window <= 4096:
            raise ValueError(f"window: an int from 1 to 4096, not {window!r}")
        self._settings = _check_settings(port, timeout)
        self._window = window
        self._types = {}
        self._core: Optional[Any] = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._fd = -1
        self._reading = self._writing = False
        self._timer: Optional[asyncio.TimerHandle] = None
        self._pump_soon = False
        self._opened: Optional[asyncio.Future] = None
        # Futures of the requests the library holds, oldest first, and of
        # those waiting for room in the window; a sequence number tells
        # whether any request went out after a given one.
        self._inflight: Deque[Tuple[asyncio.Future, int]] = collections.deque()
        self._waiting: Deque[Tuple[tuple, asyncio.Future]] = collections.deque()
        self._sent = 0

    # ---- life ----

    async def open(self) -> "Session":
        """Connects and shakes hands; raises NoDaemon, Timeout, ... as
        tavo.Session does."""
        if self._core is not None:
            return self
        self._loop = asyncio.get_running_loop()
        try:
            self._core = _tavo.Conn(*self._settings, self._window)
        except _tavo.RawError as raw:
            raise _translate(raw) from None
        self._fd = self._core.fileno()
        self._opened = self._loop.create_future()
        self._pump()
        try:
            await self._opened
        except BaseException:
            self.close()
            raise
        return self

    async def __aenter__(self) -> "Session":
        return await self.open()

    async def __aexit__(self, *exc: Any) -> None:
        self.close()

    async def aclose(self) -> None:
        self.close()

    def close(self) -> None:
        """Closes the connection; calls still waiting raise Error with
        status NOT_INITIALIZED. Closing twice does nothing."""
        core, self._core = self._core, None
        if core is None:
            return
        self._disarm()
        core.close()
        closed = Error(12, "the session is closed")
        for fut, _seq in self._inflight:
            if not fut.done():
                fut.set_exception(closed)
        for _req, fut in self._waiting:
            if not fut.done():
                fut.set_exception(closed)
        self._inflight.clear()
        self._waiting.clear()

    @property
    def live(self) -> bool:
        return self._core is not None and self._core.live

    def __del__(self) -> None:
        core = getattr(self, "_core", None)
        if core is not None:
            core.close()  # the loop may be gone: no reader to remove

    # ---- the event loop's side ----

    def _schedule(self) -> None:
        """One pump for everything queued in this turn of the loop."""
        if not self._pump_soon and self._loop is not None:
            self._pump_soon = True
            self._loop.call_soon(self._pump)

    def _pump(self) -> None:
        self._pump_soon = False
        core = self._core
        if core is None:
            return
        while True:
            ok = core.process()
            if self._opened is not None and not self._opened.done():
                if core.ready():
                    self._opened.set_result(None)
                elif not ok:
                    reason, text = core.failure()
                    self._opened.set_exception(_translate(_tavo.RawError(1, reason, text, "",
                                                                         None, None, "")))
            while True:
                got = core.collect()
                if got is None:
                    break
                fut, seq = self._inflight.popleft()
                if not fut.done():  # else cancelled: the answer is dropped
                    fut.set_result((*got, seq))
            submitted = False
            if self._opened is None or self._opened.done():
                while self._waiting and core.pending() < core.window:
                    req, fut = self._waiting[0]
                    if fut.done():
                        self._waiting.popleft()
                        continue
                    try:
                        if not core.submit(req):
                            break
                    except _tavo.RawError as raw:
                        self._waiting.popleft()
                        fut.set_result((raw.args[0], raw.args[1], raw.args[2], None, -1))
                        continue
                    self._waiting.popleft()
                    self._sent += 1
                    self._inflight.append((fut, self._sent))
                    submitted = True
            if not ok and not self._inflight:
                reason, text = core.failure()
                while self._waiting:
                    _req, fut = self._waiting.popleft()
                    if not fut.done():
                        fut.set_result((1, reason, text, None, -1))
            if not submitted:
                break
        self._arm()

    def _arm(self) -> None:
        """Readers, writers and the timer for what the connection waits for."""
        core, loop = self._core, self._loop
        assert core is not None and loop is not None
        want = core.events() if core.fileno() >= 0 else 0
        if want == 0 and self._inflight:
            self._schedule()  # their answers are in: collected on the next turn
        read, write = bool(want & _tavo.WANT_READ), bool(want & _tavo.WANT_WRITE)
        if read != self._reading:
            if read:
                loop.add_reader(self._fd, self._pump)
            else:
                loop.remove_reader(self._fd)
            self._reading = read
        if write != self._writing:
            if write:
                loop.add_writer(self._fd, self._pump)
            else:
                loop.remove_writer(self._fd)
            self._writing = write
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        wait = core.wait_ms()
        if wait >= 0:
            self._timer = loop.call_later(wait / 1000, self._pump)

    def _disarm(self) -> None:
        if self._loop is not None and not self._loop.is_closed():
            if self._reading:
                self._loop.remove_reader(self._fd)
            if self._writing:
                self._loop.remove_writer(self._fd)
        self._reading = self._writing = False
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None

    def _request(self, req: tuple) -> asyncio.Future:
        if self._core is None:
            raise Error(12, "the session is closed")
        assert self._loop is not None
        fut = self._loop.create_future()
        self._waiting.append((req, fut))
        self._schedule()
        return fut

    async def _exchange(self, requests: List[tuple], path: str, lookup: bool) -> List[Any]:
        futs = [self._request(r) for r in requests]  # adjacent on the wire
        got = [await f for f in futs]
        for req, (status, reason, error, _value, seq) in zip(requests, got):
            if reason == 0 and status == 0:
                continue
            last_code = last_text = None
            if reason == 0:
                last_code, last_text = await self._last_status_of(req, seq)
            raise _translate(_tavo.RawError(status, reason, error, path, last_code, last_text, ""),
                             lookup)
        return [answer[3] for answer in got]

    async def _last_status_of(self, req: tuple, seq: int) -> Tuple[Optional[int], Optional[str]]:
        """The daemon's last status about a request it refused. Asked right
        away when nothing went out after it; else a read is sent again with
        the question right behind it (a write is never sent twice: its text
        is then the status code's)."""
        if not self._waiting and self._sent == seq:
            pair = [self._request((_LAST_STATUS,))]
        elif req[0] not in _WRITES:
            pair = [self._request(req), self._request((_LAST_STATUS,))]
        else:
            return None, None
        got = [await f for f in pair]
        status, reason, _error, value, _seq = got[-1]
        if status == 0 and reason == 0:
            return value[0], value[1]
        return None, None

    async def _do(self, plan: Any) -> Any:
        try:
            step = next(plan)
            while True:
                requests, path, lookup = step
                step = plan.send(await self._exchange(requests, path, lookup))
        except StopIteration as done:
            return done.value

    # ---- calls: those of tavo.Session, awaited ----

    async def get(self, path: Union[str, Node]) -> Value:
        return await self._do(self._typed_get(path))

    async def get_text(self, path: Union[str, Node]) -> str:
        return await self._do(self._typed_get(path, typed=False))

    async def set(self, path: Union[str, Node], value: Value) -> None:
        await self._do(self._set(path, value))

    async def node(self, path: Union[str, Node]) -> Node:
        parent, tag, p = await self._do(self._ref(path))
        return await self._do(self._node(parent, tag, p))

    async def describe(self, path: Union[str, Node]) -> Description:
        return await self._do(self._describe(path))

    async def params(self, path: Union[str, Node]) -> List[Param]:
        return await self._do(self._params(path))

    async def instances(self, path: Union[str, Node]) -> List[int]:
        return await self._do(self._instances(path))

    async def run(self, path: Union[str, Node], *positional: Value, **named: Value) -> List[Node]:
        return await self._do(self._run(path, positional, named))

    async def persistent(self) -> List[Persistent]:
        return await self._do(self._persistent())

    async def refresh(self, path: Union[str, Node] = "/") -> None:
        await self._do(self._refresh(path))

    async def status(self) -> Tuple[int, str]:
        return await self._do(self._status())

    async def tree(self, path: Union[str, Node] = "/") -> AsyncIterator[Node]:
        """The walk of tavo.Session.tree, each node read when it is reached."""
        parent, tag, p = await self._do(self._ref(path))
        stack: List[Tuple[int, int, Optional[str], str]] = [(parent, tag, p, "")]
        while stack:
            parent, tag, p, under = stack.pop()
            node = await self._do(self._node(parent, tag, p, under))
            yield node
            if node.kind == Kind.GROUP:
                kids = await self._do(self._children(tag, node.path))
                stack.extend((tag, t, None, node.path) for t in reversed(kids))
